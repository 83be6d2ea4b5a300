# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Bad input to kavrion flash: each case gets its message and its exit status, and the board's flash
is never touched (the virtual board counts the flash operations)."""

import os
import struct
import subprocess
import tempfile
import unittest

import harness


class BadInput(unittest.TestCase):
    def test_a_hex_file_after_a_byte_order_mark_is_read(self):
        with tempfile.TemporaryDirectory() as tmp:
            marked = os.path.join(tmp, "marked.hex")
            with open(harness.ARGS.app, "rb") as f, open(marked, "wb") as out:
                out.write(b"\xEF\xBB\xBF" + f.read())
            run = harness.kavrion("check", marked)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("fine to flash", run.stdout)

    def test_each_case_is_refused_with_its_message_and_nothing_is_written(self):
        image = harness.read_hex(harness.ARGS.app)
        with tempfile.TemporaryDirectory() as tmp:
            def path(name):
                return os.path.join(tmp, name)

            def hex_with(name, extra):
                data = dict(image)
                data.update(extra)
                harness.write_hex(path(name), data)
                return path(name)

            with open(harness.ARGS.app) as f:
                lines = f.read().splitlines()
            bad_sum = list(lines)
            bad_sum[3] = bad_sum[3][:-2] + ("00" if bad_sum[3][-2:] != "00" else "01")
            with open(path("bad-sum.hex"), "w") as f:
                f.write("\n".join(bad_sum) + "\n")
            with open(harness.ARGS.app.rsplit(".", 1)[0] + ".srec") as f:
                srec = f.read()
            with open(path("short.srec"), "w") as f:
                f.write(srec[: len(srec) // 2])
            with open(path("empty.hex"), "w") as f:
                f.write(":00000001FF\n")
            with open(path("object.s"), "w") as f:
                f.write("  .text\n  .word 0\n")
            subprocess.run(["arm-none-eabi-as", "-o", path("object.elf"), path("object.s")], check=True)

            # The sample's read-only data made to run past the end of the file: objcopy refuses it,
            # and a reader that dropped it would flash the program without its constants.
            with open(harness.ARGS.app.rsplit(".", 1)[0] + ".elf", "rb") as f:
                elf = bytearray(f.read())
            shoff, = struct.unpack_from("<I", elf, 0x20)
            shnum, shstrndx = struct.unpack_from("<HH", elf, 0x30)
            names = struct.unpack_from("<I", elf, shoff + 40 * shstrndx + 16)[0]
            for i in range(shnum):
                name = struct.unpack_from("<I", elf, shoff + 40 * i)[0]
                if elf[names + name:names + name + 8] == b".rodata\0":
                    struct.pack_into("<I", elf, shoff + 40 * i + 20, len(elf))
            with open(path("damaged.elf"), "wb") as f:
                f.write(elf)
            with open(path("huge.hex"), "w") as f:
                f.truncate(3 << 30)  # sparse: no disk, and no memory if refused from its size
            with open(path("indented.hex"), "w") as f:
                f.write("".join("  " + line + "\n" for line in lines))

            master, slave = os.openpty()  # a port nobody answers on
            silent = os.ttyname(slave)
            app = harness.ARGS.app
            # Refused before anything is sent: on the silent port a request would end in "no answer" (2).
            options = [
                ("--base with a HEX file", ["flash", app, "--base", "0x08002800"], "--base places a raw binary only"),
                ("read past the flash", ["read", "0x0803FFF0", "17", "-o", path("r.bin")], "not inside the chip's memory"),
                ("read of a peripheral", ["read", "0x40004400", "4", "-o", path("r.bin")], "not inside the chip's memory"),
                ("checksum of the whole address space", ["checksum", "0", "0xFFFFFFFF"], "not inside the chip's memory"),
                ("checksum of nothing", ["checksum", "0x08002800", "0"], "LEN is 0"),
                ("an endless --wait", ["info", "--wait", "inf"], "--wait inf: expected a number of seconds"),
                ("a --wait of days", ["info", "--wait", "1e6"], "--wait 1e6: at most 3600 s"),
                ("a --monitor that is no number", ["start", "--monitor", "abc"], "--monitor abc: expected a number"),
            ]
            cases = [
                # name, image, port (None: the board), status, words in the message
                ("bad HEX checksum", path("bad-sum.hex"), None, 1, "checksum mismatch: the file's record ends in"),
                ("ELF with a section past its end", path("damaged.elf"), None, 1,
                 ".rodata (bytes "),
                ("a device for an image", "/dev/zero", None, 1, "is a character device, not an image file"),
                ("a stream for an image", "/dev/urandom", None, 1, "is a character device, not an image file"),
                ("a file of 3 GB", path("huge.hex"), None, 1, "3072 MB, far more than any image"),
                ("HEX records after blanks", path("indented.hex"), None, 1, "2 spaces before the record, as on every"),
                ("the bootloader's own image", os.path.join(os.path.dirname(harness.ARGS.firmware), "kavrion-boot.hex"),
                 None, 1, "this is the bootloader's own image (kavrion-boot), not an application"),
                ("S-record cut short", path("short.srec"), None, 1, "short.srec"),
                ("ELF without loadable segment", path("object.elf"), None, 1, "object.elf"),
                ("empty image", path("empty.hex"), None, 1, "empty"),
                ("data over the bootloader", hex_with("boot.hex", {0x08001000: 0}), None, 1, "bootloader"),
                ("data at the signature word", hex_with("sig.hex", {0x080028C0: 0}), None, 1, "signature word"),
                ("data past the end of flash", hex_with("past.hex", {0x08040000: 0}), None, 1, "0x08040000"),
                ("missing file", path("missing.hex"), None, 1, "missing.hex"),
                ("a raw binary without its address", harness.ARGS.app.rsplit(".", 1)[0] + ".bin", None, 1,
                 "--base 0x08002800"),
                ("a port that does not exist", harness.ARGS.app, "/dev/kavrion-no-such-port", 2,
                 "no port /dev/kavrion-no-such-port: is the board plugged in? `ls /dev/ttyACM* /dev/ttyUSB*`"),
                ("a board that never answers", harness.ARGS.app, silent, 2, "no answer to CONNECT"),
            ]
            try:
                with harness.Board("--fast", "--stop-after", "600000", "--stats") as board:
                    port = board.endpoint("serial")
                    for name, img, where, status, words in cases:
                        with self.subTest(case=name):
                            run = harness.kavrion("flash", img, "-p", where or port)
                            self.assertEqual(run.returncode, status, run.stderr)
                            self.assertIn("error:", run.stderr)
                            self.assertIn(words, run.stderr)
                    for name, args, words in options:
                        with self.subTest(case=name):
                            run = harness.kavrion(*args, "-p", silent)
                            self.assertEqual(run.returncode, 1, run.stderr)
                            self.assertIn(words, run.stderr)
                    board.command("quit")
                    self.assertEqual(board.finish(), 0, board.stderr)
                    board.wait_for(r"^stats: 0 flash operations$")
            finally:
                os.close(master)
                os.close(slave)


if __name__ == "__main__":
    harness.main()
