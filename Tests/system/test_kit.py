# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The application kit as a user meets it: installed into a prefix of its own, found by a project
outside this tree with find_package(Kavrion), and the application it builds started by the
bootloader on the virtual board."""

import os
import subprocess
import tempfile
import unittest

import harness

USER_APP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "user_app")
BASE, SIGNATURE = 0x08002800, 0x080028C0
HANDOVER = r"user program started at [\d.]+ ms, reset handler 0x([0-9A-F]{8})$"


def run(*cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


class Kit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls._tmp.name, "prefix")
        # The firmware tree installs the kit, next to the bootloader that --firmware names.
        done = run("cmake", "--install", os.path.dirname(harness.ARGS.firmware), "--prefix", cls.prefix)
        assert done.returncode == 0, done.stdout
        cls.toolchain = os.path.join(cls.prefix, "share", "kavrion", "cmake", "arm-none-eabi.cmake")

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def configure(self, build, *extra):
        return run("cmake", "-S", USER_APP, "-B", build, "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={self.prefix}", *extra)

    def test_application_built_out_of_tree_starts_with_what_its_start_up_prepared(self):
        build = os.path.join(self._tmp.name, "app")
        done = self.configure(build, "--toolchain", self.toolchain, "-DCMAKE_BUILD_TYPE=MinSizeRel")
        self.assertEqual(done.returncode, 0, done.stdout)
        done = run("cmake", "--build", build)
        self.assertEqual(done.returncode, 0, done.stdout)
        for ext in ("elf", "hex", "srec", "bin"):
            self.assertTrue(os.path.exists(os.path.join(build, f"user-app.{ext}")), ext)

        image = harness.read_hex(os.path.join(build, "user-app.hex"))
        self.assertEqual(min(image), BASE, "the vector table opens the image")
        self.assertFalse([a for a in range(SIGNATURE, SIGNATURE + 4) if a in image], "the signature word stays free")
        with open(os.path.join(build, "user-app.bin"), "rb") as f:
            raw = f.read()
        self.assertEqual(raw[0xC0:0xC4], b"\xff" * 4, "the binary holds the signature word erased")
        self.assertEqual(raw[:0xC0], bytes(image[BASE + i] for i in range(0xC0)))
        reset_handler = int.from_bytes(raw[4:8], "little") & ~1

        with harness.Board("--fast", "--stop-after", "600000") as board:
            host = harness.SerialHost(board.endpoint("serial"))
            try:
                harness.program_over_serial(host, image)
                board.command("reset")
                _, at = board.wait_for(r"^reset \(control\)$")
                m, _ = board.wait_for(HANDOVER, after=at)
                self.assertEqual(int(m.group(1), 16), reset_handler)
                host.port.timeout = 10
                self.assertEqual(host.port.read_until(b"\n"), b"user application: data ok, bss ok, constructors ok\r\n")
                board.wait_for(r"^led blinking at 250 ms from [\d.]+ ms$", after=at)
            finally:
                host.close()
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)

    def test_configured_with_the_host_compiler_the_kit_names_the_toolchain_to_use(self):
        done = self.configure(os.path.join(self._tmp.name, "host-compiler"))
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("arm-none-eabi-gcc", done.stdout)
        self.assertIn(f"--toolchain {self.toolchain}", " ".join(done.stdout.split()))


if __name__ == "__main__":
    harness.main()
