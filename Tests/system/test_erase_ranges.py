# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Erases a host may ask for on the real image, whose addresses are 32 bits wide: a range that leaves
the user area, even one whose end wraps round the address space back into it, is refused and erases
nothing."""

import unittest

import harness

GENERIC = bytes.fromhex("fe31")


class EraseRanges(unittest.TestCase):
    def test_ranges_outside_the_user_area_are_refused_before_any_page_is_erased(self):
        cases = (
            ("ends past the address space, back before the user area", 0x08038000, 0xFFFCB000),
            ("ends past the address space", 0xFFFFFFFF, 2),
            ("ends past the flash", 0x0803FFFF, 2),
            ("starts in the bootloader", 0x08002700, 0x200),
            ("empty", 0x08002800, 0),
        )
        with harness.Board("--fast", "--stop-after", "60000", "-v") as board:
            host = harness.SerialHost(board.endpoint("serial"))
            try:
                self.assertEqual(host.connect()[0], 0xFF)
                for name, addr, size in cases:
                    self.assertEqual(host.request([0xF6, 0, 0, 0, *addr.to_bytes(4, "little")]), b"\xff", name)
                    self.assertEqual(host.request([0xD1, 0, 0, 0, *size.to_bytes(4, "little")], timeout=5), GENERIC,
                                     name)
                self.assertEqual(host.request([0xFD]), bytes.fromhex("ff0000000000"))
            finally:
                host.close()
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)
        self.assertEqual([line for line in board.lines if line.startswith("flash ")], [])


if __name__ == "__main__":
    harness.main()
