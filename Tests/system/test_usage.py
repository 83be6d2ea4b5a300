# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Living with the board: one board per flash image, mistakes told in one line, the control channel
answering every line, Ctrl-C ending cleanly, an application preloaded, the LED told as a pattern."""

import os
import signal
import struct
import tempfile
import time
import unittest

import harness


def wait_for_path(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not os.path.lexists(path):
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} never appeared")
        time.sleep(0.02)


class Mistakes(unittest.TestCase):
    def test_each_mistake_is_one_line_saying_what_to_do(self):
        with tempfile.TemporaryDirectory() as d:
            too_big = os.path.join(d, "big.bin")
            with open(too_big, "wb") as f:  # a vector table that would run, and 12 KB of code
                f.write(struct.pack("<II", 0x20008000, 0x08000009) + bytes(12 * 1024))
            cases = [
                (["--stop-after", "0"], None, "--stop-after: takes a positive number of milliseconds, not '0'"),
                (["--stop-after", "-3"], None, "--stop-after: takes a positive number of milliseconds, not '-3'"),
                (["--stop-after", "soon"], None, "--stop-after: takes a positive number of milliseconds"),
                (["--power-cut-after-flash-ops", "0"], None, "takes a positive number of flash operations"),
                (["--latency", "-5"], None, "--latency: takes a delay of 0 to 60000 ms, not '-5'"),
                (["--jitter", "1e300"], None, "--jitter: takes a delay of 0 to 60000 ms, not '1e300'"),
                ([], os.path.splitext(harness.ARGS.app)[0] + ".elf", "not a bootloader: give it as --preload"),
                ([], harness.ARGS.app, "not a bootloader: give it as --preload"),
                ([], too_big, "does not fit the bootloader area 0x08000000-0x080027FF (10 KB)"),
                ([], "", "holds no bootloader: its bootloader area is erased; give the bootloader with --firmware"),
                (["--preload", harness.ARGS.firmware], None, "an application must lie in the user area"),
                (["--trace", "usart9"], None, "--trace: no block 'usart9'; the blocks are usart2,can,"),
            ]
            for extra, firmware, message in cases:
                with self.subTest(extra=extra, firmware=firmware):
                    with harness.Board("--fast", "--stop-after", "50", *extra, firmware=firmware) as board:
                        self.assertEqual(board.finish(), 1, board.lines)
                        self.assertIn(message, board.stderr)
                        self.assertLess(len(board.stderr), 400, board.stderr)  # a line, not a range or a trace
                        self.assertNotIn("fault", board.stderr)

    def test_second_board_on_a_flash_image_refuses_naming_the_first(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        image = os.path.join(d.name, "flash.bin")
        with harness.Board("--fast", flash_image=image) as first:
            first.endpoint("serial")
            with harness.Board("--fast", "--stop-after", "50", flash_image=image) as second:
                self.assertEqual(second.finish(), 1)
                self.assertIn(f"in use by another board (process {first.proc.pid})", second.stderr)
            # The first one runs on, untouched.
            first.command("help")
            first.wait_for(r"^commands: reset, ")
            self.assertIsNone(first.proc.poll())
        # Once the first has ended, the image is free again.
        with harness.Board("--fast", "--stop-after", "50", flash_image=image) as third:
            self.assertEqual(third.finish(), 0, third.stderr)


class ControlChannel(unittest.TestCase):
    def test_every_line_answered_and_quit_answers_before_the_end(self):
        with harness.Board("--fast") as board:
            board.endpoint("serial")
            for line in ["help", "", "  ", "reboot now", "button press", "quit"]:
                board.command(line)
            self.assertEqual(board.finish(), 0, board.stderr)
            answers = [l for l in board.lines if l == "ok" or l.startswith(("error:", "commands:"))]
            self.assertEqual(len(answers), 6, board.lines)
            self.assertRegex(answers[0], r"^commands: reset, power-cycle, power-cut \[torn\], button press, "
                                         r"button release, can drop \[N\], can corrupt \[N\], can bus-off, can transceiver off\|on, "
                                         r"serial drop \[N\], serial break, help, quit$")
            self.assertEqual(answers[1:3], ["ok", "ok"])
            self.assertEqual(answers[3], "error: unknown command 'reboot now' (help lists the commands)")
            self.assertEqual(answers[4:], ["ok", "ok"])

    def test_ctrl_c_ends_cleanly(self):
        with tempfile.TemporaryDirectory() as d:
            link, control = os.path.join(d, "serial"), os.path.join(d, "control")
            with harness.Board("--stats", "--serial-link", link, "--control", control,
                               "--preload", harness.ARGS.app) as board:
                board.endpoint("serial")
                wait_for_path(control)
                board.proc.send_signal(signal.SIGINT)
                self.assertEqual(board.finish(), 130, board.stderr)
                board.wait_for(r"^stopped by signal 2 at [\d.]+ ms$")
                board.wait_for(r"^stats: \d+ instructions")
                self.assertFalse(os.path.lexists(link))
                self.assertFalse(os.path.lexists(control))
                with open(board.flash_image, "rb") as f:
                    flash = f.read()
                self.assertEqual(flash[0x2800:0x2808], harness_image_head())


def harness_image_head():
    image = harness.read_hex(harness.ARGS.app)
    return bytes(image[0x08002800 + i] for i in range(8))


class Preload(unittest.TestCase):
    def test_preloaded_app_is_signed_started_and_survives_a_firmware_load(self):
        with harness.Board("--fast", "--stop-after", "700", "--preload", harness.ARGS.app) as board:
            self.assertEqual(board.finish(), 0, board.stderr)
            board.wait_for(r"^user program started at 5\d\d\.\d ms")
            with open(board.flash_image, "rb") as f:
                flash = f.read()
            words = struct.unpack_from("<7I", flash, 0x2800) + struct.unpack_from("<I", flash, 0x28C0)
            self.assertEqual(sum(words) & 0xFFFFFFFF, 0)
            # --firmware writes the bootloader area only: the application is still there to start.
            with harness.Board("--fast", "--stop-after", "700", flash_image=board.flash_image) as again:
                self.assertEqual(again.finish(), 0, again.stderr)
                again.wait_for(r"^user program started at 5\d\d\.\d ms")


class Led(unittest.TestCase):
    def test_by_default_the_led_is_told_as_a_pattern(self):
        with harness.Board("--fast", "--stop-after", "1250") as board:
            self.assertEqual(board.finish(), 0, board.stderr)
            led = [l for l in board.lines if l.startswith("led")]
            self.assertEqual(len(led), 1, board.lines)
            self.assertRegex(led[0], r"^led blinking at 100 ms from \d+\.\d ms$")


if __name__ == "__main__":
    harness.main()
