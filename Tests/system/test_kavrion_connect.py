# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Catching the bootloader's entry window of a board whose application runs without the update
listener: --reset vboard:, --reset-cmd and --wait; and the report when nothing answers. The board runs in real time here, so
that the 500 ms window is as short as on a real board."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import harness

HANDOVER = r"user program started at ([\d.]+) ms"


class Connect(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.control = os.path.join(self.tmp.name, "control")
        self.board = harness.Board("--stop-after", "120000", "--control", self.control)
        self.port = self.board.endpoint("serial")
        run = harness.kavrion("flash", harness.test_app("silent"), "-p", self.port, "-q")
        self.assertEqual(run.returncode, 0, run.stderr)
        _, self.started = self.board.wait_for(HANDOVER)

    def tearDown(self):
        self.board.close()
        self.tmp.cleanup()

    def assertInBootloader(self, run):
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(json.loads(run.stdout)["boards"][0]["application"]["valid"])
        self.board.wait_for(r"^reset", after=self.started)

    def test_a_running_application_does_not_answer_and_the_message_says_what_to_do(self):
        run = harness.kavrion("info", "-p", self.port)
        self.assertEqual(run.returncode, 2, run.stderr)
        for words in ("no answer to CONNECT", self.port, "attempts over", "--wait", "--reset"):
            self.assertIn(words, run.stderr)

    def test_reset_through_the_virtual_boards_control_socket(self):
        self.assertInBootloader(harness.kavrion("info", "-p", self.port, "--reset", "vboard:" + self.control, "--json"))

    def test_frames_lost_at_the_start_of_the_window_cost_only_attempts(self):
        # An adapter that loses frames costs one attempt (40 ms) each: six lost CONNECTs still
        # leave half of the 500 ms window for one that comes through.
        self.board.command("can drop 6")
        run = harness.kavrion("info", "-l", "slcan:" + self.board.endpoint("can-slcan"), "--reset",
                              "vboard:" + self.control, "--json")
        self.assertInBootloader(run)

    def test_reset_command_runs_and_the_window_after_it_is_caught(self):
        reset = (f"{sys.executable} -c \"import socket; s = socket.socket(socket.AF_UNIX); "
                 f"s.connect('{self.control}'); s.sendall(b'reset\\n'); s.recv(16)\"")
        self.assertInBootloader(harness.kavrion("info", "-p", self.port, "--reset-cmd", reset, "--json"))

    def test_a_failing_reset_command_is_reported(self):
        run = harness.kavrion("info", "-p", self.port, "--reset-cmd", "exit 3")
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn("exit status 3", run.stderr)

    def test_a_reset_command_that_never_ends_is_stopped_with_what_it_started(self):
        with tempfile.TemporaryDirectory() as d:
            pidfile = os.path.join(d, "pid")
            run = harness.kavrion("info", "-p", self.port, "--reset-cmd", f"sleep 1000 & echo $! > {pidfile}; wait")
            self.assertEqual(run.returncode, 2, run.stderr)
            self.assertIn("has not ended after 60 s: it should reset the board and return", run.stderr)
            with open(pidfile) as f:
                started = int(f.read())
        deadline = time.monotonic() + 10
        while os.path.exists(f"/proc/{started}") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(os.path.exists(f"/proc/{started}"), "the command's own child outlived kavrion")

    def test_wait_keeps_trying_while_the_user_resets_the_board(self):
        tool = subprocess.Popen([harness.ARGS.kavrion, "info", "-p", self.port, "--wait", "20", "--json"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(2.0)  # the user reads the prompt, then presses reset
        self.board.command("reset")
        out, err = tool.communicate(timeout=60)
        self.assertIn("reset the board now", err)
        self.assertInBootloader(subprocess.CompletedProcess(tool.args, tool.returncode, out, err))


if __name__ == "__main__":
    harness.main()
