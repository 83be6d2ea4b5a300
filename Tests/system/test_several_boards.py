# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Several boards at once: --reset vboard:SOCKET once per board resets each its own."""

import json
import os
import tempfile
import unittest

import harness


class SeveralBoards(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Two boards whose application runs without the update listener: only a reset brings each
        # into its bootloader.
        cls.tmp = tempfile.TemporaryDirectory()
        cls.controls = [os.path.join(cls.tmp.name, f"control{i}") for i in range(2)]
        cls.boards = [harness.Board("--control", c) for c in cls.controls]
        cls.ports = [b.endpoint("serial") for b in cls.boards]
        for port in cls.ports:
            run = harness.kavrion("flash", harness.test_app("silent"), "-p", port, "-q")
            assert run.returncode == 0, run.stderr

    @classmethod
    def tearDownClass(cls):
        for board in cls.boards:
            board.close()
        cls.tmp.cleanup()

    def resets(self, board):
        return [line for line in board.lines if line == "reset (control)"]

    def test_each_reset_goes_to_its_own_board_in_the_order_the_boards_are_given(self):
        a, b = self.ports
        ra, rb = ("vboard:" + c for c in self.controls)
        # -p and --link alike, in the order given on the command line.
        for boards in [["-p", a, "-p", b], ["--link", f"serial:{a}", "-p", b], ["-p", a, "--link", f"serial:{b}"]]:
            with self.subTest(boards=boards):
                before = [len(self.resets(board)) for board in self.boards]
                run = harness.kavrion("info", *boards, "--reset", ra, "--reset", rb, "--json")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual([r["link"].split("@")[0] for r in json.loads(run.stdout)["boards"]],
                                 [f"serial:{a}", f"serial:{b}"])
                for board, n in zip(self.boards, before):
                    board.wait_for(r"^reset \(control\)$")
                    self.assertEqual(len(self.resets(board)), n + 1, board.lines)

    def test_resets_that_do_not_match_the_boards_are_refused_before_anything_is_sent(self):
        a, b = self.ports
        ra, rb = ("vboard:" + c for c in self.controls)
        cases = [
            (["-p", a, "-p", b, "--reset", ra], "--reset is given once for 2 boards"),
            (["-p", a, "--reset", ra, "--reset", rb], "--reset is given 2 times for 1 board"),
            (["-p", a, "-p", b, "--reset", ra, "--reset", ra], f"--reset {ra} is given twice"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                before = [len(self.resets(board)) for board in self.boards]
                run = harness.kavrion("info", *args)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertEqual([len(self.resets(board)) for board in self.boards], before)


if __name__ == "__main__":
    harness.main()
