"""Power cut during programming: the run ends with its own status, the flash image keeps what was
done, and the next power-on never starts the half-programmed application."""

import os
import tempfile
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
        # Plain: at once. Torn: at the next flash operation, here the update's first page erase.
        for command, line in [("power-cut", r"^power cut at [\d.]+ ms \(control\), flash image saved$"),
                              ("power-cut torn",
                               r"^power cut at [\d.]+ ms in a flash operation \(torn, control\), flash image saved$")]:
            with self.subTest(command=command), harness.Board("--fast", "--stop-after", "600000", "-v") as board:
                host = harness.SerialHost(board.endpoint("serial"))
                try:
                    host.connect()
                    board.command(command)
                    if command.endswith("torn"):
                        board.wait_for(r"^power goes at the start of the next flash operation")
                        with self.assertRaises((AssertionError, serial.SerialException)):
                            harness.program_over_serial(host, image)
                finally:
                    host.close()
                self.assertEqual(board.finish(), POWER_CUT_STATUS, board.stderr)
                _, at = board.wait_for(line)
                erases = [l for l in board.lines[:at] if l.startswith("flash page erase")]
                self.assertEqual(len(erases), 1 if command.endswith("torn") else 0, board.lines)


if __name__ == "__main__":
    harness.main()
