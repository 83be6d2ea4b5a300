# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Reads a host may ask for on the real image, where the station identifier lies in the bootloader's
flash: memory is served, while a register (reading one can clear a flag or take a byte) or an
address past the end of memory is refused and disturbs nothing."""

import unittest

import harness

OUT_OF_RANGE = bytes.fromhex("fe22")


def short_upload(n, addr):
    return [0xF4, n, 0, 0, *addr.to_bytes(4, "little")]


class MemoryReads(unittest.TestCase):
    def test_memory_is_read_and_registers_and_the_end_of_memory_are_refused(self):
        with harness.Board("--stop-after", "60000") as board:
            host = harness.SerialHost(board.endpoint("serial"))
            try:
                self.assertEqual(host.connect()[0], 0xFF)
                self.assertEqual(host.request([0xFA, 0x00]), bytes.fromhex("ff00000007000000"))
                self.assertEqual(host.request([0xF5, 0x07]), b"\xffKavrion")
                cases = (
                    ("the bootloader's vector table", 0x08000000, 8, True),
                    ("the last byte of SRAM", 0x20007FFF, 1, True),
                    ("past SRAM", 0x20007FFF, 2, False),
                    ("USART2 RDR", 0x40004424, 1, False),
                    ("bxCAN's receive FIFO", 0x400065B0, 4, False),
                    ("SysTick CTRL", 0xE000E010, 4, False),
                    ("past the end of the address space", 0xFFFFFFFF, 2, False),
                )
                for name, addr, n, readable in cases:
                    answer = host.request(short_upload(n, addr))
                    if readable:
                        self.assertEqual(len(answer), n + 1, name)
                        self.assertEqual(answer[0], 0xFF, name)
                    else:
                        self.assertEqual(answer, OUT_OF_RANGE, name)
                # The link still works: no byte was taken from it.
                self.assertEqual(host.request([0xFD]), bytes.fromhex("ff0000000000"))
            finally:
                host.close()
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)


if __name__ == "__main__":
    harness.main()
