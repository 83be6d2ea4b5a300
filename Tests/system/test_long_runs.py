"""A board left running: memory that stays flat, and a run that ends with whoever drives it."""

import os
import subprocess
import unittest

import harness


def peak_rss_kb(*args):
    """The largest resident size, in KB, of a run of the board with these options, ended by --stop-after.
    The run's own figure from the kernel, not a sample: no clock to race."""
    proc = subprocess.Popen([harness.ARGS.vboard, "--firmware", harness.ARGS.firmware, *args], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        _, status, usage = os.wait4(proc.pid, 0)
    finally:
        proc.returncode = 0  # reaped here; Popen must not wait for it again
        proc.stdin.close()
        proc.stderr.close()
    assert os.waitstatus_to_exitcode(status) == 0, status
    return usage.ru_maxrss


class Memory(unittest.TestCase):
    def test_memory_stays_flat_as_virtual_time_runs_on(self):
        # The bootloader passes its main loop some 285 000 times a virtual second; anything kept per
        # pass, per slice or per wait shows as megabytes over the longer run. Each row: the options,
        # a short run and a long one (ms of virtual time).
        for args, short, long in [(["--fast"], 2000, 60000), (["--fast", "--stats"], 2000, 60000),
                                  (["--stats"], 500, 6000)]:
            with self.subTest(args=args):
                before = peak_rss_kb(*args, "--stop-after", str(short))
                after = peak_rss_kb(*args, "--stop-after", str(long))
                self.assertLess(after - before, 4096, f"{before} KB after {short} ms, {after} KB after {long} ms")


if __name__ == "__main__":
    harness.main()
