# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""A faulting image ends the run with the fault's own status and a report of PC and address; the
image may come as ELF, Intel HEX or a raw binary."""

import os
import re
import struct
import tempfile
import unittest

import harness

# Vector table (stack top, reset at 0x08000009), then Thumb code at 0x08000008.
LOAD_UNMAPPED = struct.pack("<IIHHI", 0x20008000, 0x08000009,
                            0x4800,  # 0x08000008: ldr r0, [pc, #0] -> 0x30000000
                            0x6801,  # 0x0800000A: ldr r1, [r0]
                            0x30000000)
# A vector table whose HardFault handler (0x08000018) loops, or executes a UDIV too; the reset
# handler at 0x08000010 runs into a UDIV at 0x08000012.
_TABLE = struct.pack("<IIII", 0x20008000, 0x08000011, 0x08000019, 0x08000019)
HANDLED = _TABLE + struct.pack("<HHHHHH", 0x2103, 0xFBB0, 0xF0F1, 0xE7FE, 0xE7FE, 0xE7FE)
LOCKS_UP = _TABLE + struct.pack("<HHHHHHH", 0x2103, 0xFBB0, 0xF0F1, 0xE7FE, 0xFBB0, 0xF0F1, 0xE7FE)
UDIV = struct.pack("<IIHHHH", 0x20008000, 0x08000009, 0x2103, 0xFBB0, 0xF0F1, 0xE7FE)  # movs; udiv; b .


def write_hex(path, data, base=0x08000000):
    lines = [":02000004{:04X}{:02X}".format(base >> 16, (-(2 + 4 + (base >> 24) + ((base >> 16) & 0xFF))) & 0xFF)]
    for off in range(0, len(data), 16):
        chunk = data[off:off + 16]
        addr = (base + off) & 0xFFFF
        rec = bytes([len(chunk), addr >> 8, addr & 0xFF, 0]) + chunk
        lines.append(":" + rec.hex().upper() + "{:02X}".format((-sum(rec)) & 0xFF))
    lines.append(":00000001FF")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


class Faults(unittest.TestCase):
    def test_fault_ends_run_with_its_status_and_reports_pc_and_address(self):
        cases = [
            ("bin", LOAD_UNMAPPED, 4, "unmapped address: 4-byte read, address 0x30000000, PC 0x0800000A"),
            ("hex", LOAD_UNMAPPED, 4, "unmapped address: 4-byte read, address 0x30000000, PC 0x0800000A"),
            ("bin", UDIV, 2, "hard fault: undefined instruction, PC 0x0800000A"),
        ]
        for kind, code, status, report in cases:
            with self.subTest(kind=kind, report=report), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "image." + kind)
                if kind == "hex":
                    write_hex(path, code)
                else:
                    with open(path, "wb") as f:
                        f.write(code)
                with harness.Board("--fast", "--stop-after", "100", "--exit-on-fault", firmware=path) as board:
                    self.assertEqual(board.finish(), status, board.lines)
                    self.assertIn(report, board.stderr)
                    output = board.stderr + "\n".join(board.lines)
                    self.assertEqual(output.count(report), 1, output)  # told once

    def test_a_fault_is_taken_through_the_vector_table_and_a_fault_in_the_handler_locks_up(self):
        cases = [
            # The HardFault handler loops: the board runs on, told once.
            (HANDLED, [r"^hard fault: undefined instruction, PC 0x08000012 at [\d.]+ ms, "
                       r"taken by the HardFault handler at 0x08000018$"], r"lock-up"),
            # The handler faults itself: the core locks up, and the board still answers.
            (LOCKS_UP, [r"^hard fault: undefined instruction, PC 0x08000012 at [\d.]+ ms, taken",
                        r"^lock-up: hard fault: undefined instruction, in the HardFault handler, PC 0x08000018 "
                        r"at [\d.]+ ms; the core stopped"], None),
        ]
        for code, lines, absent in cases:
            with self.subTest(lines=lines), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "image.bin")
                with open(path, "wb") as f:
                    f.write(code)
                with harness.Board("--fast", firmware=path) as board:
                    at = 0
                    for line in lines:
                        _, at = board.wait_for(line, after=at)
                    board.command("help")
                    board.wait_for(r"^commands: ", after=at)
                    # A reset brings the core back: the program runs (and faults) again.
                    board.command("reset")
                    _, at = board.wait_for(r"^reset \(control\)$", after=at)
                    for line in lines:
                        _, at = board.wait_for(line, after=at)
                    board.command("quit")
                    self.assertEqual(board.finish(), 0, board.stderr)
                    faults = [l for l in board.lines if "undefined instruction" in l]
                    self.assertEqual(len(faults), 2 * len(lines), board.lines)  # each told once a run
                    if absent:
                        self.assertFalse([l for l in board.lines if re.search(absent, l)], board.lines)

    def test_missing_firmware_is_a_usage_error(self):
        with harness.Board("--fast", firmware="/nonexistent/kavrion-boot.elf") as board:
            self.assertEqual(board.finish(), 1)
            self.assertIn("/nonexistent/kavrion-boot.elf", board.stderr)


if __name__ == "__main__":
    harness.main()
