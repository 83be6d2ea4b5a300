# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""What a command leaves the board running: by default what it found (the application runs again when
the bootloader had to be reached through it), or as --after start|stay asks; the output says which."""

import json
import os
import tempfile
import unittest

import harness

HANDOVER = r"^user program started at "
BLINKING = r"^led blinking at 500 ms from "


class After(unittest.TestCase):
    def setUp(self):
        self.board = harness.Board("--fast", "--stop-after", "600000")
        self.link = "serial:" + self.board.endpoint("serial")
        self.tmp = tempfile.TemporaryDirectory()
        run = harness.kavrion("flash", harness.ARGS.app, "--link", self.link, "-q")
        self.assertEqual(run.returncode, 0, run.stderr)
        _, at = self.board.wait_for(HANDOVER)
        self.board.wait_for(BLINKING, after=at)

    def tearDown(self):
        self.board.close()
        self.tmp.cleanup()

    def command(self, *args):
        """The command's one board record, and whether the application was started since."""
        mark = len(self.board.lines)
        run = harness.kavrion(*args, "--link", self.link, "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        record = json.loads(run.stdout)["boards"][0]
        if record["after"] == "started":
            # Blinking, the application is past its greeting, whose text would hide its listener's
            # answer from the next command.
            _, at = self.board.wait_for(HANDOVER, after=mark)
            self.board.wait_for(BLINKING, after=at)
        return record, run.stderr

    def test_each_command_leaves_the_board_as_found_or_as_asked(self):
        out = os.path.join(self.tmp.name, "out.bin")
        commands = {
            "info": ["info"],
            "verify": ["verify", harness.ARGS.app],
            "read": ["read", "0x08002800", "64", "-o", out],
            "checksum": ["checksum", "0x08002800", "64"],
        }
        # Each row starts where the one before left the board.
        steps = [
            ([], "handed over", "started", "application started again, as it was running when found"),
            (["--after", "stay"], "handed over", "stayed", "left in the bootloader (--after stay)"),
            ([], "resident", "stayed", "left in the bootloader, which was running when found"),
            (["--after", "start"], "resident", "started", "application started (--after start)"),
        ]
        for name, args in commands.items():
            for after, reached, left, said in steps:
                with self.subTest(command=name, after=after):
                    record, err = self.command(*args, *after)
                    self.assertEqual((record["reached"], record["after"]), (reached, left))
                    self.assertIn(said, err)

    def test_a_verify_that_finds_another_image_still_leaves_the_board_as_found(self):
        changed = harness.ARGS.app.replace("kavrion-app-blinky.", "kavrion-app-blinky-changed.")
        for after, reached, left in [([], "handed over", "started"), (["--after", "stay"], "handed over", "stayed"),
                                     (["--after", "start"], "resident", "started")]:
            with self.subTest(after=after):
                mark = len(self.board.lines)
                run = harness.kavrion("verify", changed, "--link", self.link, "--json", *after)
                self.assertEqual(run.returncode, 4, run.stderr)
                record = json.loads(run.stdout)["boards"][0]
                self.assertEqual((record["reached"], record["after"]), (reached, left))
                if left == "started":
                    _, at = self.board.wait_for(HANDOVER, after=mark)
                    self.board.wait_for(BLINKING, after=at)

    def test_an_erase_that_leaves_no_application_says_the_bootloader_stays(self):
        record, err = self.command("erase", "0x08002800", "2048")
        self.assertEqual((record["reached"], record["after"]), ("handed over", "stayed"))
        self.assertIn("does not start now", err)
        run = harness.kavrion("info", "--link", self.link, "--after", "start")
        self.assertEqual(run.returncode, 3, run.stderr)
        self.assertIn("did not start the application (--after start)", run.stderr)

    def test_flash_starts_what_it_wrote_unless_asked_to_stay(self):
        record, err = self.command("flash", harness.ARGS.app, "--after", "stay")
        self.assertEqual(record["after"], "stayed")
        self.assertIn("left in the bootloader, as asked", err)
        record, _ = self.command("flash", harness.ARGS.app)
        self.assertEqual((record["reached"], record["after"]), ("resident", "started"))
        run = harness.kavrion("flash", harness.ARGS.app, "--link", self.link, "--no-start", "--after", "start")
        self.assertEqual(run.returncode, 1)
        self.assertIn("contradict", run.stderr)


if __name__ == "__main__":
    harness.main()
