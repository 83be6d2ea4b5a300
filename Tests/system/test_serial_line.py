# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The serial terminal is a wire: the host's end runs at the rate and frame format its client set,
so a client at another rate or parity than the firmware's sees garbage or nothing, and at the
firmware's settings it is served; the same terminal changed to the right settings works at once."""

import time

import serial
import unittest

import harness

CONNECT = bytes([0x02, 0xFF, 0x00])
CONNECT_ANSWER = bytes.fromhex("08ff10004040000101")


def try_connect(port):
    """What came back to up to four CONNECTs, stopping at a whole answer."""
    port.reset_input_buffer()
    got = b""
    for _ in range(4):
        port.write(CONNECT)
        got += port.read(64)
        if CONNECT_ANSWER in got:
            break
    return got


class SerialLine(unittest.TestCase):
    def test_a_client_at_another_rate_gets_no_answer_until_it_sets_the_firmwares(self):
        with harness.Board() as board:
            host = harness.SerialHost(board.endpoint("serial"), 115200)
            try:
                time.sleep(0.1)  # the bootloader has its USART up
                for baud, answered in [(115200, False), (19200, False), (57600, True)]:
                    with self.subTest(baud=baud):
                        host.port.baudrate = baud
                        host.port.timeout = 0.3
                        got = try_connect(host.port)
                        self.assertEqual(CONNECT_ANSWER in got, answered, got.hex())
            finally:
                host.close()
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)

    def test_a_client_at_another_parity_gets_no_answer_and_the_board_tells_the_errors(self):
        with harness.Board() as board:
            host = harness.SerialHost(board.endpoint("serial"), 57600)
            try:
                time.sleep(0.1)
                host.port.timeout = 0.3  # set first: pyserial cannot set it again on a pty at odd parity
                for parity, answered in [(serial.PARITY_ODD, False), (serial.PARITY_NONE, True)]:
                    with self.subTest(parity=parity):
                        host.port.parity = parity
                        got = try_connect(host.port)
                        self.assertEqual(CONNECT_ANSWER in got, answered, got.hex())
                    if not answered:
                        # 0x02 at odd parity has its parity bit low where USART2 expects the stop bit;
                        # the answer's stop bits are wrong parity bits for the host.
                        board.wait_for(r"^serial: line errors so far: USART2 [1-9]\d* framing, \d+ parity; the host "
                                       r"\d+ framing, [1-9]\d* parity \(the host's line 57600 8O1, USART2's \d+ 8N1\)$")
            finally:
                host.close()
            board.command("serial break")
            board.wait_for(r"^serial: a break from the host \(control\)$")
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)


if __name__ == "__main__":
    harness.main()
