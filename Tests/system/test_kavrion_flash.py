# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""kavrion updates the real bootloader on the virtual board over each link; the application runs
afterwards: the board logs the hand-over and the application's greeting arrives on the serial line."""

import fcntl
import json
import os
import struct
import subprocess
import tempfile
import termios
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
            self.assertRegex(run.stderr, r"wrote \d+ bytes in [\d.]+ s, \d+ B/s, (0\.\d+ of|1\.000 of|faster than) the link's bound")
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

    def on_a_terminal(self, *args, columns=160):
        """What a user's terminal of that width shows at the end, drawn by a terminal emulator from
        the bytes kavrion wrote to it; and its exit status."""
        screen = pyte.Screen(columns, 60)
        stream = pyte.ByteStream(screen)
        master, slave = os.openpty()
        try:
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 60, columns, 0, 0))
            tool = subprocess.Popen([harness.ARGS.kavrion, *args], stdin=subprocess.DEVNULL, stdout=slave,
                                    stderr=slave)
            os.close(slave)
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the tool has gone and the terminal with it
                    break
                if not chunk:
                    break
                stream.feed(chunk)
            status = tool.wait(timeout=60)
        finally:
            os.close(master)
        return [line.rstrip() for line in screen.display if line.strip()], status

    def test_on_a_terminal_the_bar_gives_way_to_the_lines_and_the_greeting_stays(self):
        with harness.Board("--fast", "--stop-after", "600000") as board:
            lines, status = self.on_a_terminal("flash", app("hex"), "-p", board.endpoint("serial"), "--monitor", "2")
            self.assertEqual(status, 0)
            self.assertEqual(len(lines), 5, lines)
            self.assertEqual(lines[0], "connected: the bootloader was running already (MAX_CTO 64, MAX_DTO 64)")
            self.assertRegex(lines[1], r"^wrote \d+ bytes in [\d.]+ s")
            self.assertEqual(lines[2:4], ["application started", "monitoring the application for 2 s"])
            self.assertTrue(lines[4].startswith(GREETING.decode()), lines)

    def test_on_a_narrow_terminal_each_board_keeps_one_line(self):
        # A board's line longer than the terminal is wide must not wrap: the redraw counts lines.
        with harness.Board("--fast", "--stop-after", "600000") as a, harness.Board("--fast", "--stop-after", "600000") as b:
            lines, status = self.on_a_terminal("flash", app("hex"), "-p", a.endpoint("serial"), "-p",
                                               b.endpoint("serial"), "-p", "/dev/kavrion-no-such-port", columns=100)
            self.assertEqual(status, 2)
            table = lines[:[i for i, l in enumerate(lines) if l.startswith("link ")][0]]
            self.assertEqual(len([l for l in table if l.endswith("application started")]), 2, lines)
            self.assertEqual(len([l for l in table if "  failed: serial: no port" in l]), 1, lines)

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
