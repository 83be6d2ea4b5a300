# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""--record-flash-reads: what a run took from the user area's flash as it found it (data read, code
run) is listed, what it read after erasing a page is not, and two flash images alike in the listed
bytes run alike while one byte of them otherwise changes the run."""

import os
import re
import tempfile
import unittest

import harness

USER_BASE, USER_SIZE = 0x08002800, 0x3D800
SIGNATURE = 0x080028C0
RECORD = re.compile(r"^(read|erased) 0x([0-9A-F]{8}) (\d+)$")


def read_record(path):
    ranges = {"read": [], "erased": []}
    with open(path, encoding="ascii") as f:
        for line in f:
            m = RECORD.match(line.strip())
            assert m, f"not a record line: {line!r}"
            ranges[m.group(1)].append(range(int(m.group(2), 16), int(m.group(2), 16) + int(m.group(3))))
    return ranges


def taken(ranges, addr):
    return any(addr in r for r in ranges)


def power_up(flash, record):
    """The output lines of a power-up on flash (the endpoints left out), and its record."""
    with harness.Board("--fast", "--stop-after", "1200", "--record-flash-reads", record, flash_image=flash,
                       firmware="") as board:
        assert board.finish() == 0, board.stderr
        return [l for l in board.lines if not l.startswith(("serial:", "can-"))], read_record(record)


class FlashReads(unittest.TestCase):
    def test_a_power_up_lists_what_it_read_and_ran_and_flashes_alike_there_run_alike(self):
        app = harness.read_hex(harness.ARGS.app)
        handler = int.from_bytes(bytes(app[USER_BASE + 4 + i] for i in range(4)), "little") & ~1
        with tempfile.TemporaryDirectory() as d:
            flash, record = os.path.join(d, "flash.bin"), os.path.join(d, "reads.txt")
            with harness.Board("--preload", harness.ARGS.app, "--stop-after", "1", flash_image=flash) as board:
                board.finish()
            lines, got = power_up(flash, record)
            self.assertTrue(any("user program started" in l for l in lines), lines)
            self.assertEqual(got["erased"], [])
            for addr in (USER_BASE, USER_BASE + 4, SIGNATURE, handler):  # stack, reset vector, signature, code
                self.assertTrue(taken(got["read"], addr), (hex(addr), got))
            outside = [hex(a) for r in got["read"] for a in r if a not in app and not 0 <= a - SIGNATURE < 4]
            self.assertEqual(outside, [], "only the application's own bytes and its signature are read")

            with open(flash, "rb") as f:
                original = f.read()
            for addr, same in [(USER_BASE + USER_SIZE - 1, True), (SIGNATURE, False)]:
                with self.subTest(addr=hex(addr)):
                    changed = bytearray(original)
                    changed[addr - 0x08000000] ^= 0x01
                    with open(flash, "wb") as f:
                        f.write(changed)
                    self.assertEqual(taken(got["read"], addr), not same)
                    again, got_again = power_up(flash, record)
                    self.assertEqual((again, got_again) == (lines, got), same, again)

    def test_what_runs_after_its_page_was_erased_is_not_listed(self):
        app = harness.read_hex(harness.ARGS.app)
        with tempfile.TemporaryDirectory() as d:
            record = os.path.join(d, "reads.txt")
            with harness.Board("--fast", "--record-flash-reads", record) as board:
                host = harness.SerialHost(board.endpoint("serial"))
                try:
                    harness.program_over_serial(host, app)
                finally:
                    host.close()
                board.command("reset")
                board.wait_for(r"user program started")
                board.command("quit")
                self.assertEqual(board.finish(), 0, board.stderr)
            got = read_record(record)
        self.assertEqual(got["erased"], [range(USER_BASE, USER_BASE + USER_SIZE)])
        # Before the erase the bootloader looked at the erased vector table and signature only.
        self.assertTrue(taken(got["read"], SIGNATURE), got)
        self.assertTrue(all(r.start >= USER_BASE and r.stop <= USER_BASE + 0xC4 for r in got["read"]), got)


if __name__ == "__main__":
    harness.main()
