# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""make test's verdict (scripts/run-tests) over a small ctest tree of its own: every stage runs even
after a failure, each test counts once, and the last line and the status say what happened."""

import os
import subprocess
import tempfile
import textwrap
import unittest

import harness

RUN_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run-tests")


def ctest_tree(root, outcomes):
    """A configured ctest tree with one test per outcome: pass, fail, skip or hang (past its time-out)."""
    commands = {"pass": "true", "fail": "false", "skip": "sh -c \"exit 77\"", "hang": "sleep 30"}
    tests = "".join(f"add_test(NAME t{i}_{o} COMMAND {commands[o]})\n" for i, o in enumerate(outcomes))
    with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
        f.write(textwrap.dedent("""\
            cmake_minimum_required(VERSION 3.25)
            project(verdict NONE)
            enable_testing()
            """) + tests + "".join(f"set_tests_properties(t{i}_skip PROPERTIES SKIP_RETURN_CODE 77)\n"
                                   for i, o in enumerate(outcomes) if o == "skip")
                + "".join(f"set_tests_properties(t{i}_hang PROPERTIES TIMEOUT 1)\n"
                          for i, o in enumerate(outcomes) if o == "hang"))
    build = os.path.join(root, "build")
    subprocess.run(["cmake", "-S", root, "-B", build], check=True, stdout=subprocess.DEVNULL)
    return build


class Verdict(unittest.TestCase):
    def run_tests(self, *args):
        done = subprocess.run(["/usr/bin/python3", RUN_TESTS, "--jobs", "2", *args], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=120)
        return done.returncode, done.stdout.rstrip("\n").splitlines()

    def test_the_last_line_counts_every_test_of_every_stage(self):
        cases = [
            # ctest outcomes, command stages (shell, passes), verdict, status
            (["pass", "pass"], [("true", True)], "3 passed, 0 failed", 0),
            (["pass", "fail", "skip"], [("true", True)], "2 passed, 1 failed", 1),
            (["pass", "hang"], [], "1 passed, 1 failed", 1),
            (["pass"], [("exit 3", False), ("true", True)], "2 passed, 1 failed", 1),
        ]
        for outcomes, commands, verdict, status in cases:
            with self.subTest(outcomes=outcomes, commands=[c for c, _ in commands]), \
                    tempfile.TemporaryDirectory() as root:
                args = ["--ctest", "unit", ctest_tree(root, outcomes)]
                for i, (command, _) in enumerate(commands):
                    args += ["--command", f"step {i}", command]
                got, lines = self.run_tests(*args)
                self.assertEqual(lines[-1], verdict, "\n".join(lines))
                self.assertEqual(got, status)
                self.assertIn("== summary ==", lines)
                for i, _ in enumerate(commands):
                    self.assertIn(f"== step {i} ==", lines, "a stage after a failure still runs")

    def test_a_tree_that_reports_nothing_is_a_failure(self):
        with tempfile.TemporaryDirectory() as root:
            got, lines = self.run_tests("--ctest", "missing", os.path.join(root, "no-such-tree"))
        self.assertEqual(lines[-1], "0 passed, 1 failed")
        self.assertEqual(got, 1)


if __name__ == "__main__":
    harness.main()
