"""kavrion updates the real bootloader on the virtual board: the application runs afterwards."""

import unittest

import harness

HANDOVER = r"user program started at ([\d.]+) ms, reset handler 0x([0-9A-F]{8})$"
GREETING = b"Kavrion sample application"


def app(ext):
    """The sample application in one of the formats the build writes."""
    return harness.ARGS.app.rsplit(".", 1)[0] + "." + ext


class FlashOverSerial(unittest.TestCase):
    def test_flash_starts_the_application_and_its_greeting_arrives(self):
        with harness.Board("--fast", "--stop-after", "600000") as board:
            port = board.endpoint("serial")
            run = harness.kavrion("flash", app("hex"), "-p", port, "--monitor", "3")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("wrote", run.stderr)
            board.wait_for(HANDOVER)
            self.assertIn(GREETING.decode(), run.stdout)
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)

    def test_a_reset_command_that_fails_after_the_bootloader_answered_changes_nothing(self):
        # The resident bootloader answers at once; the command ends, failing, while kavrion still
        # waits for it after connecting.
        with harness.Board("--fast", "--stop-after", "600000") as board:
            run = harness.kavrion("flash", app("hex"), "-p", board.endpoint("serial"), "--reset-cmd",
                                  "sleep 0.3; exit 3")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("wrote", run.stderr)
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)


if __name__ == "__main__":
    harness.main()
