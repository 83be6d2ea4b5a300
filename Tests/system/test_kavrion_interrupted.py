# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""An update cut off halfway, by Ctrl-C or by a power cut, leaves the board in its bootloader with
no application that looks valid, and the next kavrion flash completes it."""

import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

import harness

HANDOVER = r"user program started at ([\d.]+) ms"


def app(ext):
    return harness.ARGS.app.rsplit(".", 1)[0] + "." + ext


class Interrupted(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.flash = os.path.join(self.tmp.name, "flash.bin")
        # An application large enough to be interrupted: the sample with 40 KB of data behind it.
        image = harness.read_hex(harness.ARGS.app)
        image.update({0x08010000 + i: (i * 7 + 3) & 0xFF for i in range(40 * 1024)})
        self.big = os.path.join(self.tmp.name, "big.hex")
        harness.write_hex(self.big, image)

    def tearDown(self):
        self.tmp.cleanup()

    def assertStaysInBootloader(self, board):
        """After a reset the old application does not start, and the board answers a host."""
        board.command("reset")
        _, at = board.wait_for(r"^reset \(control\)$")
        time.sleep(2.0)  # past the entry window, also on a slow machine
        self.assertFalse([l for l in board.lines[at:] if "user program started" in l])
        run = harness.kavrion("info", "-p", board.endpoint("serial"), "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertFalse(json.loads(run.stdout)["boards"][0]["application"]["valid"])

    def first_update(self, board):
        run = harness.kavrion("flash", app("hex"), "-p", board.endpoint("serial"), "-q")
        self.assertEqual(run.returncode, 0, run.stderr)
        board.wait_for(HANDOVER)

    def test_ctrl_c_halfway_exits_130_and_the_next_flash_completes(self):
        with harness.Board("--stop-after", "600000", flash_image=self.flash) as board:
            port = board.endpoint("serial")
            tool = subprocess.Popen([harness.ARGS.kavrion, "flash", self.big, "-p", port, "--json"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(3.0)  # well into the programming
            tool.send_signal(signal.SIGINT)
            out, err = tool.communicate(timeout=30)
            self.assertEqual(tool.returncode, 130, err)
            self.assertEqual(json.loads(out)["boards"][0]["status"], 130)
            self.assertIn("run the update again", err)
            self.assertStaysInBootloader(board)
            run = harness.kavrion("flash", self.big, "-p", port, "-q")
            self.assertEqual(run.returncode, 0, run.stderr)
            board.wait_for(HANDOVER)

    def test_after_ctrl_c_in_a_long_erase_the_next_run_waits_for_the_busy_board_and_says_so(self):
        with harness.Board("-v", "--stop-after", "600000") as board:
            port = board.endpoint("serial")
            tool = subprocess.Popen([harness.ARGS.kavrion, "erase", "0x08002800", "0x3D800", "-p", port],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            _, at = board.wait_for(r"^flash page erase", timeout=60)
            board.wait_for(r"^flash page erase", timeout=60, after=at + 1)  # some 5 s of erasing to go
            tool.send_signal(signal.SIGINT)
            _, err = tool.communicate(timeout=30)
            self.assertEqual(tool.returncode, 130, err)
            run = harness.kavrion("info", "-p", port)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("still erasing", run.stderr)

    def test_a_frame_lost_on_the_can_bus_mid_update_costs_time_not_the_update(self):
        with harness.Board("--stop-after", "600000") as board:
            tool = subprocess.Popen([harness.ARGS.kavrion, "flash", self.big, "--link",
                                     "slcan:" + board.endpoint("can-slcan"), "--json"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(3.0)  # into the programming
            board.command("can drop 1")
            out, err = tool.communicate(timeout=300)
            self.assertEqual(tool.returncode, 0, err)
            result = json.loads(out)["boards"][0]
            # A lost PROGRAM or its answer starts over from the erase; anything else is sent again.
            self.assertGreaterEqual(result["restarts"] + result["retries"], 1, result)
            board.wait_for(HANDOVER)

    def test_power_cut_in_the_erase_or_the_programming_of_an_update_over_a_running_application(self):
        # The 5th flash operation of the update lies in the erase, the 600th in the programming.
        for cut in (5, 600):
            with self.subTest(cut_at=cut):
                if os.path.exists(self.flash):
                    os.remove(self.flash)
                with harness.Board("--fast", "--stop-after", "600000", flash_image=self.flash) as board:
                    self.first_update(board)
                    board.command("quit")
                    self.assertEqual(board.finish(), 0, board.stderr)
                with harness.Board("--fast", "--stop-after", "600000", "--button", "pressed",
                                   "--power-cut-after-flash-ops", str(cut), flash_image=self.flash) as board:
                    # The button keeps the old application from starting before the update begins.
                    run = harness.kavrion("flash", self.big, "-p", board.endpoint("serial"))
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertEqual(board.finish(), 6, board.stderr)
                with harness.Board("--fast", "--stop-after", "600000", flash_image=self.flash) as board:
                    self.assertStaysInBootloader(board)
                    run = harness.kavrion("flash", self.big, "-p", board.endpoint("serial"), "-q")
                    self.assertEqual(run.returncode, 0, run.stderr)
                    board.wait_for(HANDOVER)


if __name__ == "__main__":
    harness.main()
