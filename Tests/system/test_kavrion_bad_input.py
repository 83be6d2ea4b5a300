"""Bad input to kavrion flash: each case gets its message and its exit status, and the board's flash
is never touched (the virtual board counts the flash operations)."""

import os
import subprocess
import tempfile
import unittest

import harness


class BadInput(unittest.TestCase):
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

            master, slave = os.openpty()  # a port nobody answers on
            silent = os.ttyname(slave)
            cases = [
                # name, image, port (None: the board), status, words in the message
                ("bad HEX checksum", path("bad-sum.hex"), None, 1, "checksum"),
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
                    board.command("quit")
                    self.assertEqual(board.finish(), 0, board.stderr)
                    board.wait_for(r"^stats: 0 flash operations$")
            finally:
                os.close(master)
                os.close(slave)


if __name__ == "__main__":
    harness.main()
