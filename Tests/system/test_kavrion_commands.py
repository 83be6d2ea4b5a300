# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""kavrion's commands besides flash, against the real bootloader on the virtual board: verify, read,
info, erase, checksum, start; and the offline check and sign."""

import json
import os
import tempfile
import unittest

import harness

HANDOVER = r"user program started at ([\d.]+) ms"
SIGNATURE = 0x080028C0


def app(ext):
    return harness.ARGS.app.rsplit(".", 1)[0] + "." + ext


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = harness.read_hex(harness.ARGS.app)
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def setUp(self):
        self.board = harness.Board("--fast", "--stop-after", "600000")
        self.port = self.board.endpoint("serial")
        run = harness.kavrion("flash", app("hex"), "-p", self.port, "--no-start", "-q")
        self.assertEqual(run.returncode, 0, run.stderr)

    def tearDown(self):
        self.board.close()

    def tool(self, *args):
        return harness.kavrion(*args, "-p", self.port)

    def test_read_gives_back_the_image_with_the_signature_the_bootloader_wrote(self):
        low, high = min(self.image), max(self.image)
        for ext in ("hex", "srec", "bin"):
            with self.subTest(format=ext):
                out = self.path("read." + ext)
                run = self.tool("read", hex(low), str(high - low + 1), "-o", out)
                self.assertEqual(run.returncode, 0, run.stderr)
                if ext == "bin":
                    with open(out, "rb") as f:
                        data = {low + i: b for i, b in enumerate(f.read())}
                else:
                    hex_out = self.path("back.hex")
                    self.assertEqual(harness.kavrion("sign", out, "-o", hex_out).returncode, 0)  # any format in
                    data = harness.read_hex(hex_out)
                want = dict(self.image)
                want.update({SIGNATURE + k: b for k, b in enumerate(harness.signature_word(self.image).to_bytes(4, "little"))})
                self.assertEqual({a: data[a] for a in want}, want)

    def test_verify_passes_on_the_written_image_and_names_a_changed_byte(self):
        for mode in ("checksum", "readback"):
            with self.subTest(mode=mode):
                run = self.tool("verify", app("elf"), "--verify", mode)
                self.assertEqual(run.returncode, 0, run.stderr)
        changed = dict(self.image)
        where = sorted(changed)[300]
        changed[where] ^= 0x5A
        harness.write_hex(self.path("changed.hex"), changed)
        run = self.tool("verify", self.path("changed.hex"), "--verify", "readback")
        self.assertEqual(run.returncode, 4, run.stderr)
        self.assertIn(f"0x{where:08X}", run.stderr)
        run = self.tool("verify", self.path("changed.hex"))
        self.assertEqual(run.returncode, 4, run.stderr)
        self.assertIn("checksum", run.stderr)

    def test_info_reports_the_session_and_the_application(self):
        run = self.tool("info", "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        board = json.loads(run.stdout)["boards"][0]
        self.assertEqual(board["station_id"], "Kavrion")
        self.assertEqual(board["connect"]["max_cto"], 64)
        self.assertEqual(board["connect"]["resource"], 0x10)
        self.assertEqual(board["program_start"]["max_cto_pgm"], 64)
        reset_handler = int.from_bytes(bytes(self.image[0x08002804 + i] for i in range(4)), "little")
        self.assertEqual(board["application"], {"valid": True, "initial_sp": 0x20008000, "reset_handler": reset_handler,
                                                "signature": harness.signature_word(self.image)})

    def test_erase_takes_whole_sectors_and_the_application_is_gone(self):
        run = self.tool("erase", "0x08002900", "16")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("erased 0x08002800-0x08002FFF (1 page)", run.stdout)
        run = self.tool("checksum", "0x08002800", "16")
        self.assertEqual(run.stdout.strip(), "0xF0")  # sixteen erased bytes
        run = self.tool("info", "--json")
        self.assertFalse(json.loads(run.stdout)["boards"][0]["application"]["valid"])

    def test_checksum_is_the_images_own(self):
        start = 0x08002800
        n = 0xC0
        run = self.tool("checksum", hex(start), str(n))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(int(run.stdout, 16), sum(self.image[start + i] for i in range(n)) & 0xFF)

    def test_start_hands_over(self):
        run = self.tool("start")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.board.wait_for(HANDOVER)


class Declined(unittest.TestCase):
    def test_a_start_the_board_declines_is_status_3_with_the_reason(self):
        with harness.Board("--fast", "--stop-after", "600000", "--button", "pressed") as board:
            run = harness.kavrion("flash", app("hex"), "-p", board.endpoint("serial"))
            self.assertEqual(run.returncode, 3, run.stderr)
            self.assertIn("did not start the application", run.stderr)
            self.assertIn("PC13", run.stderr)


class Offline(unittest.TestCase):
    def test_check_and_sign_need_no_board_and_sign_writes_the_bootloaders_word(self):
        image = harness.read_hex(harness.ARGS.app)
        with tempfile.TemporaryDirectory() as tmp:
            run = harness.kavrion("check", app("elf"))
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("fine to flash", run.stdout)
            out = os.path.join(tmp, "signed.hex")
            run = harness.kavrion("sign", app("hex"), "-o", out)
            self.assertEqual(run.returncode, 0, run.stderr)
            signed = harness.read_hex(out)
            word = int.from_bytes(bytes(signed[SIGNATURE + i] for i in range(4)), "little")
            self.assertEqual(word, harness.signature_word(image))
            self.assertEqual({a: signed[a] for a in image}, image)

    def test_read_into_a_name_that_tells_no_format_is_refused_before_the_board_is_opened(self):
        run = harness.kavrion("read", "0x08002800", "16", "-o", "dump.txt", "-p", "/dev/kavrion-no-such-port")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("dump.txt: cannot tell the format to write from the name; use .hex, .srec or .bin", run.stderr)

    def test_a_missing_or_mistyped_command_is_answered_with_the_commands_there_are(self):
        for args, expected in [(["flsh", app("hex")], "error: unknown command 'flsh'; the commands are flash, verify, read"),
                               (["-p", "/dev/kavrion-no-such-port"], "error: no command given; the commands are flash, verify, read"),
                               ([], "Subcommands:\n  flash")]:
            with self.subTest(args=args):
                run = harness.kavrion(*args)
                self.assertEqual(run.returncode, 1)
                self.assertIn(expected, run.stderr)


if __name__ == "__main__":
    harness.main()
