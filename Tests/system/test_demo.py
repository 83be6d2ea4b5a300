# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""make demo as a newcomer runs it: the sample application flashed into the virtual board in real
time, its greeting and its own LED rate shown; then, while it runs, the changed sample flashed with no
reset, the running sample handing over by itself; everything stopped, status 0. A step that cannot be
done ends it with a message and status 1."""

import os
import subprocess
import tempfile
import unittest

import harness

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo")


class Demo(unittest.TestCase):
    def demo(self, *args, bin_dir=None):
        with tempfile.TemporaryDirectory() as work:
            return subprocess.run(
                ["/usr/bin/python3", DEMO, "--bin", bin_dir or os.path.dirname(harness.ARGS.vboard), "--firmware",
                 os.path.dirname(harness.ARGS.firmware), "--work", work, *args],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)

    def test_each_link_shows_both_updates_the_greetings_and_the_applications_blinking(self):
        for link in ["serial", "can"]:
            with self.subTest(link=link):
                done = self.demo("--link", link)
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertRegex(done.stdout, r"wrote \d+ bytes in [\d.]+ s, \d+ B/s")
                self.assertIn("Kavrion sample application: hello", done.stdout)
                self.assertRegex(done.stdout, r"board: led blinking at 500 ms from")
                second = done.stdout[done.stdout.index("== 4/5"):]
                self.assertIn("board: reset (system reset request)", second)
                self.assertIn("Kavrion sample application, changed: hello again", second)
                self.assertRegex(second, r"board: led blinking at 250 ms from")
                self.assertIn("demo: done.", done.stdout)

    def test_a_step_that_cannot_be_done_fails_with_what_is_missing(self):
        with tempfile.TemporaryDirectory() as empty:
            done = self.demo(bin_dir=empty)
        self.assertEqual(done.returncode, 1)
        self.assertIn("demo: FAILED:", done.stdout)
        self.assertIn("kavrion-vboard is missing", done.stdout)


if __name__ == "__main__":
    harness.main()
