"""kavrion updates the real bootloader on the virtual board over each link; the application runs
afterwards: the board logs the hand-over and the application's greeting arrives on the serial line."""

import json
import os
import re
import subprocess
import tempfile
import unittest

import pyte

import serial

import harness

HANDOVER = r"user program started at ([\d.]+) ms, reset handler 0x([0-9A-F]{8})$"
GREETING = b"Kavrion sample application"


def app(ext):
    """The sample application in one of the formats the build writes."""
    return harness.ARGS.app.rsplit(".", 1)[0] + "." + ext


class Flash(unittest.TestCase):
    def test_over_serial_the_application_starts_and_greets(self):
        with harness.Board("--fast", "--stop-after", "600000") as board:
            run = harness.kavrion("flash", app("hex"), "-p", board.endpoint("serial"), "--monitor", "3")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertRegex(run.stderr, r"wrote \d+ bytes in [\d.]+ s, \d+ B/s, [\d.]+ of the link's bound")
            board.wait_for(HANDOVER)
            self.assertIn(GREETING.decode(), run.stdout)
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)

    def test_over_serial_a_byte_lost_in_the_middle_of_programming_costs_a_retry_only(self):
        # The application with 12 KB of data after it, so that programming lasts a few seconds.
        image = harness.read_hex(app("hex"))
        image.update({0x08003000 + i: (i * 7 + 3) & 0xFF for i in range(0x3000)})
        with tempfile.TemporaryDirectory() as d, harness.Board("-v", "--stop-after", "600000") as board:
            path = os.path.join(d, "app-and-data.hex")
            harness.write_hex(path, image)
            run = subprocess.Popen([harness.ARGS.kavrion, "flash", path, "-p", board.endpoint("serial")],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            # The first block is programmed once the writes move on to the next: PROGRAMs go on.
            board.wait_for(r"^flash program 0x08003000 ", timeout=60)
            board.command("serial drop 1")
            board.wait_for(r"^serial: the next 1 byte lost on the line \(control\)$")
            out, err = run.communicate(timeout=120)
            self.assertEqual(run.returncode, 0, err)
            self.assertIn("wrote", err)
            board.wait_for(HANDOVER)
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

    def check_over_can(self, board, link, image):
        with serial.Serial(board.endpoint("serial"), 57600, timeout=10) as uart:
            run = harness.kavrion("flash", image, "--link", link, "--json")
            self.assertEqual(run.returncode, 0, run.stderr)
            result = json.loads(run.stdout)
            self.assertTrue(result["ok"])
            self.assertTrue(result["boards"][0]["started"])
            board.wait_for(HANDOVER)
            self.assertIn(GREETING, uart.read_until(b"\n"))

    def test_over_slcan_the_application_starts_and_greets(self):
        with harness.Board("--fast", "--stop-after", "600000") as board:
            self.check_over_can(board, "slcan:" + board.endpoint("can-slcan"), app("elf"))

    def test_over_socketcand_the_application_starts_and_greets(self):
        with harness.Board("--fast", "--stop-after", "600000", "--can-socketcand", "0") as board:
            self.check_over_can(board, "socketcand:" + board.endpoint("can-socketcand"), app("srec"))

    def test_two_boards_at_once_both_run_and_each_has_its_result(self):
        with harness.Board("--fast", "--stop-after", "600000") as a, harness.Board("--fast", "--stop-after", "600000") as b:
            ports = [a.endpoint("serial"), b.endpoint("serial")]
            run = harness.kavrion("flash", app("hex"), "-p", ports[0], "--link", "serial:" + ports[1], "--json")
            self.assertEqual(run.returncode, 0, run.stderr)
            boards = json.loads(run.stdout)["boards"]
            self.assertEqual([bd["ok"] for bd in boards], [True, True])
            self.assertEqual(sorted(bd["link"] for bd in boards), sorted(f"serial:{p}@57600" for p in ports))
            a.wait_for(HANDOVER)
            b.wait_for(HANDOVER)

    def test_on_a_terminal_the_bar_gives_way_to_the_lines_and_the_greeting_stays(self):
        # What a user's terminal shows at the end, drawn by a terminal emulator from the bytes.
        with harness.Board("--fast", "--stop-after", "600000") as board:
            screen = pyte.Screen(160, 40)
            stream = pyte.ByteStream(screen)
            master, slave = os.openpty()
            try:
                tool = subprocess.Popen([harness.ARGS.kavrion, "flash", app("hex"), "-p", board.endpoint("serial"),
                                         "--monitor", "2"], stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
                os.close(slave)
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # the tool has gone and the terminal with it
                        break
                    if not chunk:
                        break
                    stream.feed(chunk)
                self.assertEqual(tool.wait(timeout=60), 0)
            finally:
                os.close(master)
            lines = [line.rstrip() for line in screen.display if line.strip()]
            self.assertEqual(len(lines), 5, lines)
            self.assertEqual(lines[0], "connected (MAX_CTO 64, MAX_DTO 64)")
            self.assertRegex(lines[1], r"^wrote \d+ bytes in [\d.]+ s")
            self.assertEqual(lines[2:4], ["application started", "monitoring the application for 2 s"])
            self.assertTrue(lines[4].startswith(GREETING.decode()), lines)

    def test_one_of_two_boards_silent_fails_alone_with_status_2(self):
        master, slave = os.openpty()  # a port with nothing behind it
        try:
            with harness.Board("--fast", "--stop-after", "600000") as board:
                run = harness.kavrion("flash", app("hex"), "-p", board.endpoint("serial"), "-p", os.ttyname(slave))
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("no answer to CONNECT", run.stderr)
                board.wait_for(HANDOVER)
        finally:
            os.close(master)
            os.close(slave)


if __name__ == "__main__":
    harness.main()
