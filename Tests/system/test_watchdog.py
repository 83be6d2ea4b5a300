# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""A board whose option bytes ask for a hardware watchdog (WDG_SW cleared): the independent watchdog
runs from reset and resets the chip 409.6 ms after its last refresh. The bootloader's service points
must keep it refreshed through the entry window, a resident bootloader's loop and a whole update,
page erases and all, up to the start of the program."""

import os
import re
import tempfile
import unittest

import harness
from test_faults import LOCKS_UP

WATCHDOG_RESET = r"^reset \(independent watchdog\)$"
REFRESHES = r"^stats: watchdog refreshed (\d+) times, at most ([\d.]+) ms apart$"
HANDOVER = r"^user program started at [\d.]+ ms"


class HardwareWatchdog(unittest.TestCase):
    def assert_no_watchdog_reset(self, board, before=None):
        lines = board.lines[:before]
        self.assertFalse(any(re.search(WATCHDOG_RESET, line) for line in lines), "\n".join(lines[-40:]))

    def test_the_resident_bootloader_keeps_it_refreshed(self):
        with harness.Board("--fast", "--stop-after", "3000", "--stats", "--hardware-watchdog") as board:
            self.assertEqual(board.finish(), 0, board.stderr)
            self.assert_no_watchdog_reset(board)
            board.wait_for(r"^led blinking at 100 ms")
            refreshes, gap_ms = board.wait_for(REFRESHES)[0].groups()
            self.assertGreater(int(refreshes), 0)
            print(f"resident for 3 s: {refreshes} refreshes, at most {gap_ms} ms apart")

    def test_a_whole_update_and_the_start_of_the_program_keep_it_refreshed(self):
        with harness.Board("--fast", "--stop-after", "600000", "--stats", "--hardware-watchdog") as board:
            host = harness.SerialHost(board.endpoint("serial"))
            try:
                # Every page of the user area erased, then the application programmed and started.
                harness.program_over_serial(host, harness.read_hex(harness.ARGS.app))
                host.port.write(bytes([1, 0xCF]))  # PROGRAM_RESET: the program's own output follows
            finally:
                host.close()
            _, started = board.wait_for(HANDOVER)
            self.assert_no_watchdog_reset(board, before=started)
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)
            refreshes, gap_ms = board.wait_for(REFRESHES)[0].groups()
            print(f"whole update: {refreshes} refreshes, at most {gap_ms} ms apart")

    def test_it_resets_a_core_that_locked_up(self):
        lock_up = r"^lock-up: .*; the core stopped"
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "image.bin")
            with open(path, "wb") as f:
                f.write(LOCKS_UP)
            with harness.Board("--fast", "--hardware-watchdog", firmware=path) as board:
                _, at = board.wait_for(lock_up)
                _, at = board.wait_for(WATCHDOG_RESET, after=at)
                board.wait_for(lock_up, after=at)  # the image runs, and locks up, again
                board.command("quit")
                self.assertEqual(board.finish(), 0, board.stderr)


if __name__ == "__main__":
    harness.main()
