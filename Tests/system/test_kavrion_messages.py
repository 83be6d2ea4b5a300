# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""What kavrion tells a user along the way: the trace names each command and tells the started
application's greeting from an answer, the progress shows its units and moves through a long erase,
a declined start names the button when the signature is valid, and the build's own .bin preloads."""

import os
import pty
import re
import subprocess
import tempfile
import unittest

import harness

HANDOVER = r"user program started at"


def app(ext):
    return harness.ARGS.app.rsplit(".", 1)[0] + "." + ext


class Messages(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def test_trace_names_each_command_and_shows_the_greeting_as_such(self):
        # Without --monitor the greeting is read as frames; with it, as the text it is.
        for monitor in ([], ["--monitor", "0.5"]):
            with self.subTest(monitor=monitor), harness.Board("--fast", "--stop-after", "600000") as board:
                run = harness.kavrion("flash", harness.ARGS.app, "-p", board.endpoint("serial"), "--trace", *monitor)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.check_trace(run.stderr)

    def check_trace(self, stderr):
        trace = [re.sub(r"^\[ *[\d.]+\] \S+ ", "", line) for line in stderr.splitlines() if line.startswith("[")]
        for words in [r"-> CONNECT +FF 00$", r"-> SET_MTA 0x08002800 +F6 00 00 00 00 28 00 08$",
                      r"-> PROGRAM_CLEAR \d+ B at 0x08002800 +D1 ", r"-> PROGRAM_MAX 63 B at 0x08002800 +C9 ",
                      r"-> PROGRAM_MAX 63 B at 0x0800283F +C9 ", r"-> PROGRAM 0 B: the end of the sequence +D0 00$",
                      r"<- ok, checksum 0x[0-9A-F]{2} +FF 01 00 00 ", r"<- in step \(SYNCH's answer\) +FE 00$"]:
            self.assertTrue(any(re.match(words, line) for line in trace), f"{words}:\n" + "\n".join(trace[:40]))
        reset = next(i for i, line in enumerate(trace) if line.startswith("-> PROGRAM_RESET"))
        self.assertRegex(trace[reset + 1], r'^<- not an answer: the bootloader started the application, which says ".+"$')

    def test_progress_keeps_one_unit_and_an_erase_bar_moves_before_the_board_answers(self):
        image = harness.read_hex(harness.ARGS.app)
        for address in range(0x08003000, 0x08040000, 0x800):  # a byte on each page: 123 pages to erase
            image[address] = 0x55
        spread = os.path.join(self.tmp.name, "spread.hex")
        harness.write_hex(spread, image)
        with harness.Board("--stop-after", "600000") as board:  # paced: the erase takes the chip's time
            port = board.endpoint("serial")
            output = self.run_on_terminal("flash", spread, "-p", port, "--no-start")
        bars = output.replace("\r", "\n").splitlines()
        estimated = [int(m.group(1)) for m in (re.search(r"erase .*  ~(\d+)/123 pages", b) for b in bars) if m]
        self.assertTrue(any(0 < n < 123 for n in estimated), "\n".join(bars[:20]))
        self.assertTrue(any(re.search(r"erase .* 100%  123/123 pages", b) for b in bars))
        amounts = [b for b in bars if b.startswith(("program", "verify"))]
        self.assertTrue(amounts)
        for bar in amounts:
            self.assertRegex(bar, r"  \d+/\d+ B( |$)|  \d+\.\d/\d+\.\d KB( |$)")

    def test_a_start_held_back_by_the_button_names_the_button(self):
        with harness.Board("--fast", "--stop-after", "600000") as board:
            port = board.endpoint("serial")
            flashed = harness.kavrion("flash", harness.ARGS.app, "-p", port, "--no-start", "-q")
            self.assertEqual(flashed.returncode, 0, flashed.stderr)
            mark = len(board.lines)
            board.command("button press")
            board.wait_for(r"^button pressed", after=mark)
            run = harness.kavrion("start", "-p", port)
        self.assertEqual(run.returncode, 3, run.stderr)
        self.assertIn("the application's signature is valid, so the user button B1 (PC13) is held down: release it "
                      "and run kavrion start again", run.stderr)

    def test_waiting_for_a_board_names_the_link_once(self):
        master, slave = os.openpty()
        try:
            run = harness.kavrion("info", "-p", os.ttyname(slave), "--wait", "1")
        finally:
            os.close(master)
            os.close(slave)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertRegex(run.stderr, r"(?m)^serial:/dev/pts/\d+: waiting up to 1 s for the bootloader")
        self.assertNotRegex(run.stderr, r"serial:\S+: serial:")

    def test_the_builds_own_bin_preloads_as_kavrion_flashes_it(self):
        with harness.Board("--fast", "--stop-after", "600000", "--preload", app("bin")) as board:
            board.wait_for(HANDOVER)
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)
        self.assertEqual(harness.kavrion("check", app("bin"), "--base", "0x08002800").returncode, 0)

    def run_on_terminal(self, *args):
        """kavrion with its standard error on a terminal, as a user sees it; what it drew there."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([harness.ARGS.kavrion, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=slave)
        os.close(slave)
        drawn = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's last writer is gone
                break
            if not chunk:
                break
            drawn += chunk
        os.close(master)
        proc.stdout.read()
        self.assertEqual(proc.wait(120), 0, drawn.decode(errors="replace"))
        return re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", drawn.decode(errors="replace"))


if __name__ == "__main__":
    harness.main()
