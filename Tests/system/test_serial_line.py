"""The serial terminal is a wire: the host's end runs at the rate its client set, so a client at
another rate than the firmware's sees garbage or nothing, and at the firmware's rate it is served;
the same terminal changed to the right rate works at once."""

import time
import unittest

import harness

CONNECT = bytes([0x02, 0xFF, 0x00])
CONNECT_ANSWER = bytes.fromhex("08ff10004040000101")


class SerialLine(unittest.TestCase):
    def test_a_client_at_another_rate_gets_no_answer_until_it_sets_the_firmwares(self):
        with harness.Board() as board:
            host = harness.SerialHost(board.endpoint("serial"), 115200)
            try:
                time.sleep(0.1)  # the bootloader has its USART up
                for baud, answered in [(115200, False), (19200, False), (57600, True)]:
                    with self.subTest(baud=baud):
                        host.port.baudrate = baud
                        host.port.reset_input_buffer()
                        got = b""
                        for _ in range(4):
                            host.port.write(CONNECT)
                            host.port.timeout = 0.3
                            got += host.port.read(64)
                            if CONNECT_ANSWER in got:
                                break
                        self.assertEqual(CONNECT_ANSWER in got, answered, got.hex())
            finally:
                host.close()
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)


if __name__ == "__main__":
    harness.main()
