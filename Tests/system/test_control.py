# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The control channel on a UNIX socket: commands answered, unknown ones refused, quit ends the run;
the socket and the link paths belong to one board at a time, and only to its user."""

import os
import socket
import tempfile
import time
import unittest

import harness


class Control(unittest.TestCase):
    def test_socket_commands_answered_and_quit_ends_run(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "control")
            with harness.Board("--fast", "--stop-after", "600000", "--control", path) as board:
                board.endpoint("serial")
                for _ in range(100):
                    if os.path.exists(path):
                        break
                    time.sleep(0.05)
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(path)
                    f = s.makefile("rw")
                    for line, answer in [("button press", "ok"), ("reboot", "error: unknown command 'reboot' (help lists the commands)"), ("", "ok"),
                                         ("power-cycle", "ok"), ("quit", "ok")]:
                        f.write(line + "\n")
                        f.flush()
                        self.assertEqual(f.readline().rstrip("\n"), answer)
                self.assertEqual(board.finish(), 0, board.stderr)
                board.wait_for(r"^button pressed$")
                board.wait_for(r"^power cycle \(control\)$")


def wait_for_path(path):
    for _ in range(200):
        if os.path.lexists(path):
            return
        time.sleep(0.05)
    raise AssertionError(f"{path} never appeared")


def ask(path, line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        f = s.makefile("rw")
        f.write(line + "\n")
        f.flush()
        return f.readline().rstrip("\n")


class Paths(unittest.TestCase):
    def test_a_second_board_on_the_same_path_refuses_and_the_first_keeps_it(self):
        for option in ["--serial-link", "--can-slcan-link", "--control"]:
            with self.subTest(option=option), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "board")
                with harness.Board(option, path) as first:
                    first.endpoint("serial")
                    wait_for_path(path)
                    kept = os.readlink(path) if os.path.islink(path) else None
                    with harness.Board(option, path) as second:
                        self.assertEqual(second.finish(), 1)
                        self.assertRegex(second.stderr, rf"{path}: in use by another board \(process "
                                                        rf"{first.proc.pid}\); end that board first or give "
                                                        rf"this one another {option}\n")
                    if kept:
                        self.assertEqual(os.readlink(path), kept)
                    else:
                        self.assertEqual(ask(path, "button press"), "ok")
                        first.wait_for(r"^button pressed$")
                    first.command("quit")
                    self.assertEqual(first.finish(), 0, first.stderr)
                self.assertEqual(os.listdir(d), [])  # nothing left behind

    def test_one_path_for_two_endpoints_of_a_board_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "link")
            for same in [path, os.path.join(d, ".", "link")]:
                with self.subTest(same=same), harness.Board("--serial-link", path, "--can-slcan-link", same) as board:
                    self.assertEqual(board.finish(), 1)
                    self.assertIn(f"{same}: given to both --serial-link and --can-slcan-link; each needs a path of "
                                  "its own", board.stderr)
            self.assertEqual(os.listdir(d), [])

    def test_what_a_killed_board_left_is_taken_over(self):
        with tempfile.TemporaryDirectory() as d:
            paths = {o: os.path.join(d, o.strip("-")) for o in ["--serial-link", "--can-slcan-link", "--control"]}
            args = [a for o, p in paths.items() for a in (o, p)]
            with harness.Board(*args) as killed:
                killed.endpoint("serial")
                wait_for_path(paths["--control"])
                killed.proc.kill()
                killed.proc.wait()
            with harness.Board(*args) as board:
                serial = board.endpoint("serial")
                wait_for_path(paths["--control"])
                self.assertEqual(os.readlink(paths["--serial-link"]), serial)
                self.assertEqual(ask(paths["--control"], "quit"), "ok")
                self.assertEqual(board.finish(), 0, board.stderr)

    def test_the_control_socket_is_its_users_alone_whatever_the_umask(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "control")
            old = os.umask(0)
            try:
                board = harness.Board("--control", path)
            finally:
                os.umask(old)
            with board:
                board.endpoint("serial")
                wait_for_path(path)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    harness.main()
