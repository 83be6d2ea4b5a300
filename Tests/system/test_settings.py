# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The images of boards that leave a link or the upload commands out: the link left out is never
touched, the other one serves the host, and a command left out is answered as unknown."""

import os
import re
import unittest

import harness
import test_can_xcp

CONNECT = [0xFF, 0x00]
SERIAL_CONNECT_ANSWER = bytes.fromhex("ff10004040000101")
UNKNOWN = bytes.fromhex("fe20")


def image(name):
    return os.path.join(os.path.dirname(harness.ARGS.firmware), f"kavrion-boot-{name}.elf")


class Settings(unittest.TestCase):
    def blocks_touched(self, name):
        """The peripheral blocks the image reads or writes while it comes up and serves."""
        with harness.Board("--fast", "--stop-after", "40", "--trace", firmware=image(name)) as board:
            self.assertEqual(board.finish(), 0, board.stderr)
            access = re.compile(r"^trace: \S+ ms (?:read|write) +(\w+)\.")
            return {m.group(1) for m in map(access.match, board.lines) if m}

    def test_without_can_the_controller_and_its_pins_stay_untouched_and_serial_serves(self):
        blocks = self.blocks_touched("no-can")
        self.assertNotIn("can", blocks)
        self.assertNotIn("gpiob", blocks)  # the CAN pins
        self.assertIn("usart2", blocks)
        with harness.Board("--stop-after", "60000", firmware=image("no-can")) as board:
            host = harness.SerialHost(board.endpoint("serial"))
            try:
                self.assertEqual(host.connect(), SERIAL_CONNECT_ANSWER)
            finally:
                host.close()
            with test_can_xcp.slcan_bus(board, 500000) as bus:
                self.assertIsNone(test_can_xcp.request(bus, CONNECT, timeout=0.3))
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)

    def test_without_rs232_usart2_stays_untouched_and_can_serves(self):
        blocks = self.blocks_touched("no-rs232")
        self.assertNotIn("usart2", blocks)
        self.assertIn("can", blocks)
        with harness.Board("--stop-after", "60000", firmware=image("no-rs232")) as board:
            host = harness.SerialHost(board.endpoint("serial"))
            try:
                self.assertIsNone(host.request(CONNECT, timeout=0.3))
            finally:
                host.close()
            with test_can_xcp.slcan_bus(board, 500000) as bus:
                test_can_xcp.session(self, bus)
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)

    def test_without_upload_both_uploads_are_unknown_and_the_rest_serves(self):
        with harness.Board("--stop-after", "60000", firmware=image("no-upload")) as board:
            host = harness.SerialHost(board.endpoint("serial"))
            try:
                self.assertEqual(host.connect(), SERIAL_CONNECT_ANSWER)
                self.assertEqual(host.request([0xFA, 0x00]), bytes.fromhex("ff00000007000000"))
                self.assertEqual(host.request([0xF5, 0x07]), UNKNOWN)
                self.assertEqual(host.request([0xF4, 0x04, 0, 0, *0x08000000.to_bytes(4, "little")]), UNKNOWN)
                checksum = host.request([0xF3, 0, 0, 0, *(4).to_bytes(4, "little")])
                self.assertEqual(checksum[:2], bytes.fromhex("ff01"))
            finally:
                host.close()
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)


if __name__ == "__main__":
    harness.main()
