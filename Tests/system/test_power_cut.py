# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Power cut during programming: the run ends with its own status, the flash image keeps what was
done, and the next power-on never starts the half-programmed application."""

import os
import re
import tempfile
import threading
import unittest

import serial

import harness

POWER_CUT_STATUS = 6
PAGES_IN_USER_AREA = 0x3D800 // 0x800  # the erase comes first, one operation a page


class PowerCut(unittest.TestCase):
    def test_cut_at_nth_flash_operation_ends_run_and_next_boot_stays_resident(self):
        image = harness.read_hex(harness.ARGS.app)
        cases = [(3, False), (60, True), (PAGES_IN_USER_AREA + 100, False), (PAGES_IN_USER_AREA + 101, True)]
        for ops, torn in cases:
            with self.subTest(ops=ops, torn=torn), tempfile.TemporaryDirectory() as d:
                flash = os.path.join(d, "flash.bin")
                cut = ["--power-cut-after-flash-ops", str(ops)] + (["--torn"] if torn else [])
                with harness.Board("--fast", "--stop-after", "600000", *cut, flash_image=flash) as board:
                    host = harness.SerialHost(board.endpoint("serial"))
                    try:
                        with self.assertRaises((AssertionError, serial.SerialException)):  # the board goes
                            harness.program_over_serial(host, image)
                    finally:
                        host.close()
                    self.assertEqual(board.finish(), POWER_CUT_STATUS, board.stderr)
                    board.wait_for(rf"^power cut at flash operation {ops}")
                self.assertEqual(os.path.getsize(flash), 256 * 1024)

                with harness.Board("--fast", "--stop-after", "1200", "-v", flash_image=flash) as board:
                    self.assertEqual(board.finish(), 0, board.stderr)
                    self.assertFalse([l for l in board.lines if "user program started" in l])
                    board.wait_for(r"led \w+ at 11\d\d\.\d ms, toggling every 100\.0 ms")


    def test_power_cut_from_the_control_channel(self):
        image = harness.read_hex(harness.ARGS.app)
        # Plain: at once, between operations. Torn: part way through the next flash operation, here
        # the update's first: the signature word of the application on the board (held
        # resident by the button) zeroed before the erase.
        torn_line = (r"^power cut at [\d.]+ ms \(control\) part way through the program of 0x080028C0 "
                     r"\(\d+ % done\), flash image saved$")
        for command, line in [("power-cut", r"^power cut at [\d.]+ ms \(control\), flash image saved$"),
                              ("power-cut torn", torn_line)]:
            with self.subTest(command=command), harness.Board("--fast", "--stop-after", "600000", "-v", "--preload",
                                                              harness.ARGS.app, "--button", "pressed") as board:
                host = harness.SerialHost(board.endpoint("serial"))
                try:
                    host.connect()
                    board.command(command)
                    if command.endswith("torn"):
                        board.wait_for(r"^power goes part way through the next flash operation$")
                        with self.assertRaises((AssertionError, serial.SerialException)):
                            harness.program_over_serial(host, image)
                finally:
                    host.close()
                self.assertEqual(board.finish(), POWER_CUT_STATUS, board.stderr)
                _, at = board.wait_for(line)
                operations = [l for l in board.lines[:at] if l.startswith("flash ")]
                if command.endswith("torn"):
                    self.assertEqual(len(operations), 1, board.lines)
                    self.assertRegex(operations[0], r"^flash program 0x080028C0 \(2 bytes, 0\.053 ms\) at ")
                else:
                    self.assertEqual(operations, [])

    def test_power_cut_in_the_middle_of_a_page_erase_leaves_the_page_part_erased(self):
        """On the paced board the cut comes while the erase runs: the page is left between the
        application it held and erased, and the next power-on stays in the bootloader."""
        image = harness.read_hex(harness.ARGS.app)
        # The board holds the application, and data on all the rest of the user area, so that
        # whichever page's erase the cut meets held something to tear.
        held = dict(image)
        held.update({a: 0xA5 for a in range(0x08002800, 0x08040000)
                     if a not in image and not 0x080028C0 <= a < 0x080028C4})
        for command in ("power-cut", "power-cut torn"):
            with self.subTest(command=command), tempfile.TemporaryDirectory() as d:
                flash = os.path.join(d, "flash.bin")
                preload = os.path.join(d, "held.hex")
                harness.write_hex(preload, held)
                with harness.Board("--fast", "--stop-after", "1", "--preload", preload,
                                   flash_image=flash) as board:
                    self.assertEqual(board.finish(), 0, board.stderr)
                with open(flash, "rb") as f:
                    before = f.read()

                # A plain cut lands between two erases now and then (the host's next PROGRAM_CLEAR
                # is on the line): such a run shows nothing torn and is tried again.
                for _ in range(5):
                    with open(flash, "wb") as f:
                        f.write(before)
                    m = self._cut_during_the_erase(flash, command, image)
                    if m:
                        break
                else:
                    self.fail("five cuts in a row fell between two page erases")
                page = int(m.group(1), 16) - 0x08000000
                with open(flash, "rb") as f:
                    after = f.read()
                # Before its erase the bootloader zeroes the signature word.
                expected = before[:0x28C0] + bytes(4) + before[0x28C4:]
                old, torn = expected[page:page + 0x800], after[page:page + 0x800]
                self.assertNotEqual(old, bytes([0xFF] * 0x800), "the page held the application")
                self.assertNotEqual(torn, old, f"the erase was {m.group(2)} % done")
                self.assertNotEqual(torn, bytes([0xFF] * 0x800))
                self.assertTrue(all(o & ~t == 0 for o, t in zip(old, torn)), "an erase only sets bits")
                # The erase goes up from the user area's first page: those below are erased whole.
                self.assertEqual(after[:0x2800], expected[:0x2800], "the bootloader untouched")
                self.assertEqual(after[0x2800:page], bytes([0xFF] * (page - 0x2800)))
                self.assertEqual(after[page + 0x800:], expected[page + 0x800:], "nothing above changed")

                with harness.Board("--fast", "--stop-after", "1200", flash_image=flash) as board:
                    self.assertEqual(board.finish(), 0, board.stderr)
                    self.assertFalse([l for l in board.lines if "user program started" in l])

    def _cut_during_the_erase(self, flash, command, image):
        """Sends the cut once the update's erase runs; the match of the torn erase it reports, or
        None when it fell between two operations."""
        with harness.Board("-v", flash_image=flash) as board:
            host = harness.SerialHost(board.endpoint("serial"))
            update = threading.Thread(target=self._update_until_the_board_goes, args=(host, image))
            update.start()
            try:
                board.wait_for(r"^flash page erase ", timeout=60)
                board.command(command)
                self.assertEqual(board.finish(), POWER_CUT_STATUS, board.stderr)
            finally:
                update.join(60)
                host.close()
            _, at = board.wait_for(r"^power cut at ")
            return re.match(r"^power cut at [\d.]+ ms \(control\) part way through the page erase "
                            r"of 0x([0-9A-F]{8}) \((\d+) % done\), flash image saved$", board.lines[at])

    @staticmethod
    def _update_until_the_board_goes(host, image):
        try:
            harness.program_over_serial(host, image)
        except (AssertionError, serial.SerialException, TypeError):
            pass  # the board went in the middle


if __name__ == "__main__":
    harness.main()
