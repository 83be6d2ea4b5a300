# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The programs' manual pages and bash completion, as installed beside them (share/ next to bin/):
made from the programs' own --help, so every option and every command of --help is in the page, and
completion offers what --help lists."""

import os
import re
import subprocess
import unittest

import harness


def bin_dir():
    return os.path.dirname(os.path.abspath(harness.ARGS.vboard))


def share(*path):
    return os.path.join(bin_dir(), "..", "share", *path)


def run(*cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=True).stdout


def long_options(help_text):
    return set(re.findall(r"^\s+(?:-\w, ?)?(--[\w-]+)", help_text, re.M))


class ManualPages(unittest.TestCase):
    def page(self, program):
        done = subprocess.run(["man", "-l", share("man", "man1", f"{program}.1.gz")], env=dict(os.environ, MANWIDTH="200"),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True)
        return re.sub(r".\x08", "", done.stdout).replace("\u2010", "-")  # no overstrike, no hyphenation

    def test_every_option_and_command_of_help_is_in_the_page(self):
        kavrion = os.path.join(bin_dir(), "kavrion")
        commands = re.findall(r"^  (\w+)  ", run(kavrion, "--help").split("Subcommands:")[1], re.M)
        self.assertIn("flash", commands)
        for program, helps in [("kavrion", [run(kavrion, "--help")] + [run(kavrion, c, "--help") for c in commands]),
                               ("kavrion-vboard", [run(harness.ARGS.vboard, "--help")])]:
            with self.subTest(program=program):
                page = self.page(program)
                version = run(os.path.join(bin_dir(), program), "--version").split()[-1]
                self.assertRegex(page.splitlines()[-1], rf"^{program} {re.escape(version)}\s")
                for section in ["NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "SEE ALSO"]:
                    self.assertRegex(page, rf"(?m)^{section}$")
                missing = {o for text in helps for o in long_options(text)} - long_options(page)
                self.assertEqual(missing, set())
                for command in commands if program == "kavrion" else []:
                    self.assertRegex(page, rf"(?m)^\s+{command} \[OPTIONS\]")


class Completion(unittest.TestCase):
    def complete(self, *words):
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
                  '_kavrion; printf "%s\\n" "${COMPREPLY[@]}"')
        env = dict(os.environ, PATH=bin_dir() + os.pathsep + os.environ["PATH"])
        done = subprocess.run(["bash", "-c", script, "bash", share("bash-completion", "completions", words[0]), *words],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=True)
        return set(done.stdout.split())

    def test_commands_options_and_values_come_from_help(self):
        cases = [
            (["kavrion", ""], {"flash", "verify", "read", "erase", "checksum", "info", "start", "check", "sign", "new-app"}),
            (["kavrion", "--re"], {"--reset", "--reset-cmd"}),
            (["kavrion", "-p", "/dev/ttyACM0", "flash", "--mon"], {"--monitor"}),
            (["kavrion", "read", "--o"], {"--output"}),
            (["kavrion", "flash", "--verify", "r"], {"readback"}),
            (["kavrion", "--link", "so"], {"socketcan:", "socketcand:"}),
            (["kavrion-vboard", "--serial"], {"--serial-link"}),
            (["kavrion-vboard", "--button", ""], {"pressed", "released"}),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), expected)


if __name__ == "__main__":
    harness.main()
