# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""An application linked the CubeMX way, moved onto the bootloader by the user guide's recipe, taken
from the guide itself: `kavrion check` refuses it as CubeMX made it and after each step but the last,
accepts it after the last, and the bootloader then starts it."""

import os
import re
import subprocess
import tempfile
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
GUIDE = os.path.join(HERE, "..", "..", "docs", "user-guide.md")
APP = os.path.join(HERE, "user_app")
SCRIPT = os.path.join(APP, "cubemx", "STM32F091RCTX_FLASH.ld")
SECTION = "### Moving a CubeMX or Makefile project onto the bootloader"
CFLAGS = ["-mcpu=cortex-m0", "-mthumb", "-Os", "-ffunction-sections", "-fdata-sections"]
LDFLAGS = ["--specs=nano.specs", "--specs=nosys.specs", "-Wl,--gc-sections"]


def recipe():
    """The diff blocks of the guide's recipe, in order."""
    with open(GUIDE) as f:
        text = f.read()
    assert SECTION in text, f"the user guide has no section {SECTION!r}"
    section = text.split(SECTION, 1)[1].split("\n## ", 1)[0]
    diffs = []
    for indent, body in re.findall(r"^( *)```diff\n(.*?)^ *```$", section, re.S | re.M):
        diffs.append([line[len(indent):] for line in body.splitlines()])
    assert diffs, "the recipe has lost its diffs"
    return diffs


def apply(lines, diff):
    """The script with one hunk applied: its context and removed lines replaced by context and added ones."""
    old = [l[1:] for l in diff if l[:1] in (" ", "-")]
    new = [l[1:] for l in diff if l[:1] in (" ", "+")]
    stripped = [l.rstrip() for l in lines]
    at = [i for i in range(len(lines)) if stripped[i:i + len(old)] == [l.rstrip() for l in old]]
    assert len(at) == 1, f"the hunk {diff} matches {len(at)} places of the script"
    return lines[:at[0]] + new + lines[at[0] + len(old):]


class CubeMx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.kavrion = os.path.join(os.path.dirname(harness.ARGS.vboard), "kavrion")
        cls.diffs = recipe()
        with open(SCRIPT) as f:
            cls.generated = f.read().splitlines()

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def build(self, name, steps, ldflags=()):
        """The application linked with the script after the first `steps` steps; its ELF and HEX."""
        lines = self.generated
        for diff in self.diffs[:steps]:
            lines = apply(lines, diff)
        script = os.path.join(self._tmp.name, f"{name}.ld")
        with open(script, "w") as f:
            f.write("\n".join(lines) + "\n")
        elf = os.path.join(self._tmp.name, f"{name}.elf")
        done = subprocess.run(["arm-none-eabi-gcc", *CFLAGS, os.path.join(APP, "main.c"),
                               os.path.join(APP, "cubemx", "startup.s"), "-T", script, *LDFLAGS, *ldflags, "-o", elf],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)
        subprocess.run(["arm-none-eabi-objcopy", "-O", "ihex", elf, elf[:-4] + ".hex"], check=True)
        return elf, elf[:-4] + ".hex"

    def check(self, image):
        done = subprocess.run([self.kavrion, "check", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
        return done.returncode, done.stdout

    def test_check_refuses_each_step_but_the_last_and_says_what_is_in_the_way(self):
        cases = [
            # name, steps done, (status, what is named) for the ELF and the HEX alike
            ("generated", 0, (1, "overlaps the bootloader")),
            ("memory-moved", 1, (1, "signature word")),
            ("recipe", 2, (0, "fine to flash")),
        ]
        self.assertEqual(len(self.diffs), 2, "the cases follow the recipe's two steps")
        for name, steps, (status, named) in cases:
            for image in self.build(name, steps):
                with self.subTest(name=name, image=os.path.basename(image)):
                    got, output = self.check(image)
                    self.assertEqual(got, status, output)
                    self.assertIn(named, output)

    def test_check_notes_the_elf_headers_that_ld_loads_below_the_application(self):
        # ld puts the headers into the first segment, at 0x08002000, when they fit in the page below
        # .isr_vector: kavrion leaves them out, a tool that writes segments would not. The note's
        # remedy keeps them out.
        elf, _ = self.build("headers", len(self.diffs))
        got, output = self.check(elf)
        self.assertEqual(got, 0, output)
        self.assertRegex(output, r"note: .*headers\.elf: a loadable segment spans 0x08002000-0x0800[0-9A-F]{4}, "
                                 r"reaching outside the application area")
        self.assertIn("-Wl,-z,max-page-size=0x800", output)
        elf, _ = self.build("no-headers", len(self.diffs), ["-Wl,-z,max-page-size=0x800"])
        got, output = self.check(elf)
        self.assertEqual(got, 0, output)
        self.assertNotIn("note:", output)

    def test_after_the_recipe_the_bootloader_starts_the_application(self):
        elf, _ = self.build("started", len(self.diffs))
        with harness.Board() as board:
            done = subprocess.run([self.kavrion, "flash", elf, "-p", board.endpoint("serial"), "--monitor", "2"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("user application: data ok, bss ok, constructors ok", done.stdout)
            board.wait_for(r"^user program started at ")
            board.wait_for(r"^led blinking at 250 ms from [\d.]+ ms$")
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)


if __name__ == "__main__":
    harness.main()
