"""A faulting image ends the run with the fault's own status and a report of PC and address; the
image may come as ELF, Intel HEX or a raw binary."""

import os
import struct
import tempfile
import unittest

import harness

# Vector table (stack top, reset at 0x08000009), then Thumb code at 0x08000008.
LOAD_UNMAPPED = struct.pack("<IIHHI", 0x20008000, 0x08000009,
                            0x4800,  # 0x08000008: ldr r0, [pc, #0] -> 0x30000000
                            0x6801,  # 0x0800000A: ldr r1, [r0]
                            0x30000000)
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
                with harness.Board("--fast", "--stop-after", "100", firmware=path) as board:
                    self.assertEqual(board.finish(), status, board.lines)
                    self.assertIn(report, board.stderr)
                    output = board.stderr + "\n".join(board.lines)
                    self.assertEqual(output.count(report), 1, output)  # told once

    def test_missing_firmware_is_a_usage_error(self):
        with harness.Board("--fast", firmware="/nonexistent/kavrion-boot.elf") as board:
            self.assertEqual(board.finish(), 1)
            self.assertIn("/nonexistent/kavrion-boot.elf", board.stderr)


if __name__ == "__main__":
    harness.main()
