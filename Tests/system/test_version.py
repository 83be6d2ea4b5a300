# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The project has one version, set in the top CMakeLists.txt: both programs tell it with --version."""

import os
import re
import subprocess
import unittest

import harness

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")


class Version(unittest.TestCase):
    def test_both_programs_tell_the_projects_version(self):
        with open(TOP) as f:
            version = re.search(r"project\(kavrion VERSION (\S+)", f.read()).group(1)
        kavrion = os.path.join(os.path.dirname(harness.ARGS.vboard), "kavrion")
        for program, name in [(kavrion, "kavrion"), (harness.ARGS.vboard, "kavrion-vboard")]:
            with self.subTest(program=name):
                done = subprocess.run([program, "--version"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True)
                self.assertEqual((done.returncode, done.stdout), (0, f"{name} {version}\n"))


if __name__ == "__main__":
    harness.main()
