# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""kavrion new-app as a user meets it: the installed kavrion writes a project against the installed
kit; it configures and builds as written, flashes into the virtual board, greets, and hands over to
the bootloader for the next update; a directory in use, a name CMake cannot take and a kavrion with no
kit beside it are refused with what to do."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness


def run(*cmd, **kwargs):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


class NewApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls._tmp.name, "prefix")
        for tree in (os.path.dirname(harness.ARGS.firmware), harness.ARGS.host_tree):
            done = run("cmake", "--install", tree, "--prefix", cls.prefix)
            assert done.returncode == 0, done.stdout
        cls.kavrion = os.path.join(cls.prefix, "bin", "kavrion")

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_the_project_builds_flashes_greets_and_hands_over_as_written(self):
        project = os.path.join(self._tmp.name, "work", "hello")
        done = run(self.kavrion, "new-app", project)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(sorted(os.listdir(project)), ["CMakeLists.txt", "README.md", "main.c"])
        self.assertIn("cmake -S", done.stdout)
        # As the README says: no toolchain or prefix to name.
        build = os.path.join(project, "build")
        done = run("cmake", "-S", project, "-B", build, "-G", "Ninja")
        self.assertEqual(done.returncode, 0, done.stdout)
        done = run("cmake", "--build", build)
        self.assertEqual(done.returncode, 0, done.stdout)
        image = os.path.join(build, "hello.hex")
        firmware = os.path.join(self.prefix, "share", "kavrion", "firmware", "kavrion-boot.elf")
        with harness.Board("--fast", "--stop-after", "600000", firmware=firmware) as board:
            port, slcan = board.endpoint("serial"), board.endpoint("can-slcan")
            done = run(self.kavrion, "flash", image, "-p", port, "--monitor", "2")
            self.assertEqual(done.returncode, 0, done.stdout)
            self.assertIn("hello: hello from 0x08002800", done.stdout)
            done = run(self.kavrion, "flash", image, "--link", "slcan:" + slcan)
            self.assertEqual(done.returncode, 0, done.stdout)
            self.assertIn("the application handed over", done.stdout)

    def test_the_sample_copied_out_of_the_tree_builds_with_the_kits_headers_alone(self):
        project = os.path.join(self._tmp.name, "blinky-copy")
        shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Apps", "blinky"), project)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(blinky C CXX)\nfind_package(Kavrion REQUIRED)\n"
                    "kavrion_add_application(blinky SOURCES main.cpp)\n")
        toolchain = os.path.join(self.prefix, "share", "kavrion", "cmake", "arm-none-eabi.cmake")
        build = os.path.join(project, "build")
        done = run("cmake", "-S", project, "-B", build, "-G", "Ninja", "--toolchain", toolchain,
                   f"-DCMAKE_PREFIX_PATH={self.prefix}", "-DCMAKE_BUILD_TYPE=MinSizeRel")
        self.assertEqual(done.returncode, 0, done.stdout)
        done = run("cmake", "--build", build)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertTrue(os.path.exists(os.path.join(build, "blinky.hex")))

    def test_what_cannot_be_made_is_refused_with_what_to_do(self):
        taken = os.path.join(self._tmp.name, "taken")
        os.makedirs(taken)
        with open(os.path.join(taken, "notes.txt"), "w") as f:
            f.write("mine\n")
        cases = [
            ([self.kavrion, "new-app", taken], "already exists and is not an empty directory"),
            ([self.kavrion, "new-app", os.path.join(self._tmp.name, "2fast")], "cannot name an application"),
            ([harness.ARGS.kavrion, "new-app", os.path.join(self._tmp.name, "nokit")], "--kit PREFIX"),
        ]
        for cmd, words in cases:
            with self.subTest(words=words):
                done = run(*cmd)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(words, done.stdout)
        with open(os.path.join(taken, "notes.txt")) as f:
            self.assertEqual(f.read(), "mine\n", "nothing of the user's is overwritten")
        done = run(harness.ARGS.kavrion, "new-app", os.path.join(self._tmp.name, "withkit"), "--kit", self.prefix)
        self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    harness.main()
