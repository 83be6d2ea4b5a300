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


if __name__ == "__main__":
    harness.main()
