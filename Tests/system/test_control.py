"""The control channel on a UNIX socket: commands answered, unknown ones refused, quit ends the run."""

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


if __name__ == "__main__":
    harness.main()
