# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The release image on a blank board: it comes up, blinks, and stays resident."""

import re
import unittest

import harness


class Boot(unittest.TestCase):
    def test_blank_flash_led_toggles_every_100ms_and_bootloader_stays_resident(self):
        with harness.Board("--fast", "--stop-after", "1250", "--stats", "-v") as board:
            self.assertEqual(board.finish(), 0, board.stderr)
            toggles = [(m.group(1), float(m.group(2)), m.group(3))
                       for m in (re.match(r"led (on|off) at ([\d.]+) ms(?:, toggling every ([\d.]+) ms)?$", l)
                                 for l in board.lines) if m]
            self.assertTrue(toggles, board.lines)
            self.assertEqual(toggles[0][0], "on")  # the first service call lights it
            for state, at, every in toggles[1:]:
                self.assertAlmostEqual(float(every), 100.0, delta=0.5, msg=f"led {state} at {at}")
            # Well past the 500 ms entry window it still blinks: no program was started.
            self.assertGreater(toggles[-1][1], 1100.0)
            self.assertFalse([l for l in board.lines if "user program started" in l])
            self.assertTrue([l for l in board.lines if re.match(r"stats: main-loop passes: [1-9]", l)], board.lines)

    def test_after_a_power_cycle_the_bootloader_comes_up_as_at_the_first_power_on(self):
        """SRAM powers up holding a pattern, not zeros: whatever the firmware relies on must be set
        by its start-up, and what the last run left (a connected session) must not survive."""
        with harness.Board("--stop-after", "60000", "-v") as board:
            host = harness.SerialHost(board.endpoint("serial"))
            try:
                for run in ("first power-on", "after the power cycle"):
                    if run != "first power-on":
                        _, after = board.wait_for(r"^power cycle \(control\)$")
                    else:
                        after = 0
                    self.assertEqual(host.connect(), bytes.fromhex("ff10004040000101"), run)
                    self.assertEqual(host.request([0xFA, 0x00]), bytes.fromhex("ff00000007000000"), run)
                    self.assertEqual(host.request([0xFD]), bytes.fromhex("ff0000000000"), run)
                    board.wait_for(r"^led (on|off) at [\d.]+ ms, toggling every 100\.\d ms$", after=after)
                    if run == "first power-on":
                        board.command("power-cycle")
            finally:
                host.close()
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)


if __name__ == "__main__":
    harness.main()
