# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""A board left running: memory that stays flat, and a run that ends with whoever drives it."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness
import test_faults


def peak_rss_kb(*args):
    """The largest resident size, in KB, of a run of the board with these options, ended by --stop-after.
    The run's own figure from the kernel, not a sample: no clock to race. A board built with
    AddressSanitizer keeps freed memory in quarantine, which would read as growth: none is kept here."""
    asan = [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0", "thread_local_quarantine_size_kb=0"]
    env = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, asan)))
    proc = subprocess.Popen([harness.ARGS.vboard, "--firmware", harness.ARGS.firmware, *args], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    try:
        _, status, usage = os.wait4(proc.pid, 0)
    finally:
        proc.returncode = 0  # reaped here; Popen must not wait for it again
        proc.stdin.close()
        proc.stderr.close()
    assert os.waitstatus_to_exitcode(status) == 0, status
    return usage.ru_maxrss


def state(pid):
    """The process's state letter: R running, S sleeping (waiting)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class Memory(unittest.TestCase):
    def test_memory_stays_flat_as_virtual_time_runs_on(self):
        # The bootloader passes its main loop some 285 000 times a virtual second, an application
        # takes a thousand interrupts; anything kept per pass, per interrupt, per slice or per wait
        # shows as megabytes over the longer run. Each row: the options,
        # a short run and a long one (ms of virtual time).
        for args, short, long in [(["--fast"], 2000, 20000), (["--fast", "--stats"], 2000, 20000),
                                  (["--stats"], 500, 6000),
                                  # An application that takes SysTick interrupts, and returns from each.
                                  (["--fast", "--preload", harness.ARGS.app], 2000, 60000)]:
            with self.subTest(args=args):
                before = peak_rss_kb(*args, "--stop-after", str(short))
                after = peak_rss_kb(*args, "--stop-after", str(long))
                self.assertLess(after - before, 4096, f"{before} KB after {short} ms, {after} KB after {long} ms")


class Ending(unittest.TestCase):
    def test_end_of_standard_input_ends_the_run_unless_the_socket_drives_it(self):
        with tempfile.TemporaryDirectory() as d:
            control = ["--control", os.path.join(d, "control")]  # a pipe that ends still ends the run
            for args in [["--fast"], [], ["--gdb", "0", "--gdb-wait"], control]:
                with self.subTest(args=args), harness.Board(*args) as board:
                    board.endpoint("serial")
                    board.proc.stdin.close()
                    self.assertEqual(board.finish(), 0, board.stderr)
                    board.wait_for(r"^end of standard input: the run ends \(with --control PATH and standard input "
                                   r"from /dev/null a board runs without it\)$")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "control")
            with harness.Board("--control", path, stdin=subprocess.DEVNULL) as board:
                board.endpoint("serial")
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(path)
                    f = s.makefile("rw")
                    for line in ["help", "quit"]:  # still there after standard input's end
                        f.write(line + "\n")
                        f.flush()
                        self.assertTrue(f.readline().startswith(("commands:", "ok")))
                self.assertEqual(board.finish(), 0, board.stderr)

    def test_after_an_over_long_control_line_the_next_is_taken_in_every_state(self):
        for args in [["--fast"], [], ["--gdb", "0", "--gdb-wait"]]:
            with self.subTest(args=args), harness.Board(*args) as board:
                board.endpoint("serial")
                board.command("x" * 100000)
                board.command("quit")
                self.assertEqual(board.finish(), 0, board.stderr)
                board.wait_for(r"^error: the control line is longer than 4096 bytes; the rest of it is dropped$")

    def test_exit_with_parent_ends_the_run_when_the_parent_goes(self):
        stdin_r, stdin_w = os.pipe()  # held open here: only the parent's end can end the run
        spawn = "import subprocess, sys; p = subprocess.Popen(sys.argv[1:]); print(p.pid, flush=True); p.wait()"
        parent = subprocess.Popen([sys.executable, "-c", spawn, harness.ARGS.vboard, "--firmware",
                                   harness.ARGS.firmware, "--fast", "--exit-with-parent"],
                                  stdin=stdin_r, stdout=subprocess.PIPE, text=True)
        os.close(stdin_r)
        board_pid = int(parent.stdout.readline())
        try:
            self.assertTrue(parent.stdout.readline().startswith("serial: "))
            parent.kill()
            out, _ = parent.communicate(timeout=60)  # the board's output ends with the board
            self.assertIn("the parent process ended: the run ends", out)
        finally:
            os.close(stdin_w)
            try:
                os.kill(board_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def test_stop_signals_end_the_run_in_every_state(self):
        with tempfile.TemporaryDirectory() as d:
            locks_up = os.path.join(d, "locks-up.bin")
            with open(locks_up, "wb") as f:
                f.write(test_faults.LOCKS_UP)
            # Each row: the options, the firmware (None: the build's), standard input, a line that
            # shows the state.
            states = [
                ([], None, subprocess.PIPE, r"^led blinking"),
                (["--fast"], None, subprocess.PIPE, r"^led blinking"),
                (["--gdb", "0", "--gdb-wait"], None, subprocess.PIPE, r"^gdb: .*halted"),
                (["--fast"], locks_up, subprocess.PIPE, r"^lock-up: "),
                ([], None, subprocess.DEVNULL, r"^serial: "),  # standard input ended at once, with --control
                ([], None, "zero", r"^error: the control line is longer than 4096 bytes; the rest of it is dropped$"),
                (["--fast"], None, "zero", r"^error: the control line is longer than 4096 bytes"),
            ]
            for args, firmware, stdin, state in states:
                for sig, status in [(signal.SIGTERM, 143), (signal.SIGINT, 130)]:
                    with self.subTest(args=args, firmware=firmware, stdin=stdin, sig=sig):
                        zero = open("/dev/zero", "rb") if stdin == "zero" else None
                        control = ["--control", os.path.join(d, "control")] if stdin == subprocess.DEVNULL else []
                        try:
                            with harness.Board(*args, *control, firmware=firmware, stdin=zero or stdin) as board:
                                board.wait_for(state)
                                board.proc.send_signal(sig)
                                self.assertEqual(board.finish(), status, board.stderr)
                                board.wait_for(rf"^stopped by signal {int(sig)} ")
                        finally:
                            if zero:
                                zero.close()

    def test_stop_signal_ends_the_run_of_a_board_whose_output_nobody_reads(self):
        # Traced, the board fills the pipe at once and then waits on the reader that stopped.
        proc = subprocess.Popen([harness.ARGS.vboard, "--firmware", harness.ARGS.firmware, "--fast", "--trace"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(proc.stdout.readline().startswith(b"serial: "))
            deadline = time.monotonic() + 60
            while state(proc.pid) != "S" and time.monotonic() < deadline:  # running free, it sleeps only there
                time.sleep(0.05)
            self.assertEqual(state(proc.pid), "S")
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(60), 143)
        finally:
            proc.kill()
            proc.wait()
            proc.stdin.close()
            proc.stdout.close()


if __name__ == "__main__":
    harness.main()
