# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The guide as its readers meet it: the site builds strictly with every internal link resolving, and
every command block fenced as `sh` in the README and in docs/ runs as written from the project's root.
Each block runs as in a terminal, its standard input open and silent. A block whose first line is
`# in a terminal of its own` is started in the background, as a reader starts it in a second terminal;
the next block begins once it has printed its first line, and by the end of its page it must have
ended by itself, with status 0."""

import glob
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest

import harness

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PAGES = [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
OWN_TERMINAL = "# in a terminal of its own"


def sh_blocks(page):
    """(line, script) of each ```sh block of the page, in order, its indentation taken off."""
    with open(page) as f:
        text = f.read()
    found = []
    for m in re.finditer(r"^( *)```sh\n(.*?)^ *```$", text, re.S | re.M):
        lines = [line[len(m.group(1)):] for line in m.group(2).splitlines()]
        found.append((text.count("\n", 0, m.start()) + 1, "\n".join(lines) + "\n"))
    return found


def project_root_with_this_build(top):
    """A copy of the project's root made of links, whose build/ holds the programs and firmware under
    test, so that the commands write their files into a scratch build/ of their own."""
    for name in os.listdir(ROOT):
        if name not in ("build", ".git"):
            os.symlink(os.path.join(ROOT, name), os.path.join(top, name))
    os.makedirs(os.path.join(top, "build", "bin"))
    bin_dir = os.path.dirname(os.path.abspath(harness.ARGS.vboard))
    for program in ("kavrion", "kavrion-vboard"):
        os.symlink(os.path.join(bin_dir, program), os.path.join(top, "build", "bin", program))
    os.symlink(os.path.dirname(os.path.abspath(harness.ARGS.firmware)), os.path.join(top, "build", "firmware"))


def paths_appear(top, paths, wait=30):
    """Whether every path (relative to top) exists within `wait` seconds."""
    deadline = time.monotonic() + wait
    while not all(os.path.lexists(os.path.join(top, p)) for p in paths):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Terminal:
    """A block running as in a terminal: its standard input held open, as a terminal's is."""

    def __init__(self, script, cwd):
        self.proc = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", script], cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.output = []
        self._first = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.output.append(line)
            self._first.set()
        self._first.set()

    def wait_for_first_line(self):
        return self._first.wait(30)

    def end(self, wait=30):
        """Its exit status once it has ended by itself within `wait` seconds; None if it had to be killed."""
        try:
            status = self.proc.wait(wait)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = None
        self.proc.stdin.close()
        self._reader.join()
        self.proc.stdout.close()
        return status


class Site(unittest.TestCase):
    def test_every_page_builds_and_every_internal_link_resolves(self):
        with tempfile.TemporaryDirectory() as out:
            done = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "docs"), out],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)


class Commands(unittest.TestCase):
    def test_every_sh_block_runs_as_written(self):
        for page in PAGES:
            with self.subTest(page=os.path.relpath(page, ROOT)), tempfile.TemporaryDirectory() as top:
                project_root_with_this_build(top)
                self.run_page(os.path.relpath(page, ROOT), sh_blocks(page), top)

    def run_page(self, name, blocks, top):
        background, failed = [], True
        try:
            for line, script in blocks:
                where = f"{name}:{line}"
                job = Terminal(script, top)
                if script.startswith(OWN_TERMINAL):
                    background.append((where, job))
                    self.assertTrue(job.wait_for_first_line(), f"{where}: printed nothing")
                    # A reader goes on once the board is ready: its links and control socket are there.
                    self.assertTrue(paths_appear(top, re.findall(r"--(?:serial-link|can-slcan-link|control) (\S+)", script)),
                                    f"{where}: the board's paths did not appear:\n" + "".join(job.output))
                    continue
                status = job.end(240)
                self.assertEqual(status, 0, f"{where}: the block failed:\n{script}\n" + "".join(job.output))
            failed = False
        finally:
            ends = [(where, job.end(0 if failed else 30), job) for where, job in background]
        for where, status, job in ends:
            self.assertEqual(status, 0, f"{where}: the block in its own terminal "
                             f"{'did not end' if status is None else 'ended with status %d' % status}:\n"
                             + "".join(job.output))


if __name__ == "__main__":
    harness.main()
