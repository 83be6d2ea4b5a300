# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The bootloader's identification record: in every image the firmware tree builds, at 0x080000C0,
with the project's version, the build's links and features and a build id that is the hash of the
image; `kavrion info` reads it and prints it, in --json too, and reports a bootloader without one; a
port named without a rate finds a bootloader built for another."""

import glob
import hashlib
import json
import os
import re
import subprocess
import tempfile
import unittest

import harness

RECORD = 0xC0  # from the start of flash
SIZE = 80
FLASH_SIZE = 256 * 1024


def record_of(image):
    r = image[RECORD:RECORD + SIZE]
    u32 = lambda at: int.from_bytes(r[at:at + 4], "little")  # noqa: E731
    return {"magic": r[0:4], "version": "{}.{}.{}".format(*r[8:11]), "features": u32(12), "rs232": u32(16),
            "can": u32(20), "can_ids": (u32(24), u32(28)), "build_id": r[32:40].hex(),
            "variant": r[40:80].rstrip(b"\0").decode()}


def firmware_images():
    return sorted(glob.glob(os.path.join(os.path.dirname(harness.ARGS.firmware), "kavrion-boot*.bin")))


def tool_version():
    return subprocess.run([harness.ARGS.kavrion, "--version"], capture_output=True, text=True).stdout.split()[-1]


class Ident(unittest.TestCase):
    def test_every_image_carries_its_build_and_a_hash_of_itself(self):
        images = firmware_images()
        self.assertGreater(len(images), 1)
        for path in images:
            name = os.path.basename(path)[:-4]
            with self.subTest(image=name), open(path, "rb") as f:
                image = bytearray(f.read())
                rec = record_of(image)
                self.assertEqual(rec["magic"], b"KVID")
                self.assertEqual(rec["variant"], name)
                self.assertEqual(rec["version"], tool_version())
                m = re.search(r"rs232-(\d+)$", name)
                self.assertEqual(rec["rs232"], 0 if "no-rs232" in name else int(m.group(1)) if m else 57600)
                self.assertEqual(rec["can"], 0 if "no-can" in name else 500000)
                self.assertEqual(rec["can_ids"], (0, 0) if "no-can" in name else (0x667, 0x7E1))
                self.assertEqual(bool(rec["features"] & 4), "no-upload" not in name, "the upload feature bit")
                image[RECORD + 32:RECORD + 40] = bytes(8)
                self.assertEqual(rec["build_id"], hashlib.sha256(image).digest()[:8].hex())

    def test_info_tells_the_build_and_the_line_rate(self):
        firmware = os.path.join(os.path.dirname(harness.ARGS.firmware), "kavrion-boot-rs232-921600.elf")
        with harness.Board("--fast", "--stop-after", "600000", firmware=firmware) as board:
            port = board.endpoint("serial")
            # Named without its rate, the port is tried at the bootloader's other rates too.
            run = harness.kavrion("info", "-p", port)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("the bootloader answers at 921600 baud; name the rate next time", run.stderr)
            self.assertIn("serial 921600 baud", run.stdout)
            run = harness.kavrion("info", "-p", port + "@921600")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertNotIn("trying the other line rates", run.stderr)
            self.assertRegex(run.stdout, rf"bootloader +Kavrion {re.escape(tool_version())}, "
                                         r"kavrion-boot-rs232-921600, build id [0-9a-f]{16}\n")
            self.assertIn("serial 921600 baud, CAN 500 kbit/s (requests 0x667, responses 0x7E1)", run.stdout)
            run = harness.kavrion("info", "-p", port + "@921600", "--json")
            boot = json.loads(run.stdout)["boards"][0]["bootloader"]
            self.assertEqual((boot["identified"], boot["rs232_baudrate"], boot["variant"]),
                             (True, 921600, "kavrion-boot-rs232-921600"))
            with open(firmware[:-4] + ".bin", "rb") as f:
                self.assertEqual(boot["build_id"], record_of(f.read())["build_id"])

    def test_a_bootloader_without_the_record_is_reported_as_such(self):
        with open(os.path.join(os.path.dirname(harness.ARGS.firmware), "kavrion-boot.bin"), "rb") as f:
            image = bytearray(f.read())
        image[RECORD:RECORD + 4] = b"\0\0\0\0"  # as in a build from before the record
        with tempfile.TemporaryDirectory() as d:
            flash = os.path.join(d, "flash.bin")
            with open(flash, "wb") as f:
                f.write(bytes(image) + b"\xff" * (FLASH_SIZE - len(image)))
            with harness.Board("--fast", "--stop-after", "600000", flash_image=flash, firmware="") as board:
                port = board.endpoint("serial")
                run = harness.kavrion("info", "-p", port)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn("no identification record at 0x080000C0", run.stdout)
                run = harness.kavrion("info", "-p", port, "--json")
                self.assertEqual(json.loads(run.stdout)["boards"][0]["bootloader"], {"identified": False})


if __name__ == "__main__":
    harness.main()
