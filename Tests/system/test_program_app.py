# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""An application programmed over the serial line starts after a reset; with the button held the
bootloader stays resident."""

import re
import unittest

import harness

HANDOVER = r"user program started at ([\d.]+) ms, reset handler 0x([0-9A-F]{8})$"


class ProgramApp(unittest.TestCase):
    def test_programmed_app_starts_after_reset_and_button_keeps_bootloader(self):
        image = harness.read_hex(harness.ARGS.app)
        reset_handler = int.from_bytes(bytes(image[0x08002804 + i] for i in range(4)), "little") & ~1
        with harness.Board("--fast", "--stop-after", "600000", "-v") as board:
            host = harness.SerialHost(board.endpoint("serial"))
            try:
                harness.program_over_serial(host, image)

                board.command("reset")
                _, at = board.wait_for(r"^reset \(control\)$")
                m, _ = board.wait_for(HANDOVER, after=at)
                self.assertGreaterEqual(float(m.group(1)), 500.0)  # after the entry window
                self.assertEqual(int(m.group(2), 16), reset_handler)
                # The application's SysTick blinks the LED: its interrupts come through the vector
                # table that the bootloader copied to SRAM and mapped at address 0.
                board.wait_for(r"led \w+ at [\d.]+ ms, toggling every 500\.0 ms", after=at)
                host.port.timeout = 10
                self.assertIn(b"Kavrion sample application", host.port.read_until(b"\n"))

                board.command("button press")
                board.command("reset")
                _, at = board.wait_for(r"^reset \(control\)$", after=at + 1)
                # Long after the window the bootloader's own 100 ms blinking goes on.
                m, i = board.wait_for(r"led \w+ at ([\d.]+) ms, toggling every 100\.0 ms", after=at)
                while float(m.group(1)) < 700.0:
                    m, i = board.wait_for(r"led \w+ at ([\d.]+) ms, toggling every 100\.0 ms", after=i + 1)
                self.assertFalse([l for l in board.lines[at:] if re.search(HANDOVER, l)])
                host.port.reset_input_buffer()
                self.assertEqual(host.connect(), bytes.fromhex("ff10004040000101"))
            finally:
                host.close()
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)


if __name__ == "__main__":
    harness.main()
