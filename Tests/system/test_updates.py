# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Updates as hosts really run them: several in one session, and a session that a host re-connects in
the middle of an update, on the real image. The flash must end as the last image, byte for byte,
with a valid signature, and the application must start."""

import unittest

import harness

BASE, END = 0x08002800, 0x08040000
HANDOVER = r"user program started at [\d.]+ ms"
OK = bytes([0xFF])
GENERIC = bytes.fromhex("fe31")


def expected_flash(image):
    """The user area as the bootloader leaves it after programming image: its signature at 0xC0."""
    area = bytearray(b"\xff" * (END - BASE))
    for addr, byte in image.items():
        area[addr - BASE] = byte
    vectors = sum(int.from_bytes(area[4 * i:4 * i + 4], "little") for i in range(7))
    area[0xC0:0xC4] = ((-vectors) & 0xFFFFFFFF).to_bytes(4, "little")
    return bytes(area)


def user_area(board):
    with open(board.flash_image, "rb") as f:
        f.seek(BASE - 0x08000000)
        return f.read(END - BASE)


class Updates(unittest.TestCase):
    def setUp(self):
        self.app = harness.read_hex(harness.ARGS.app)
        # The application with a table of data far off, in a 32 KB sector of its own.
        self.bigger = dict(self.app)
        self.bigger.update({0x08010000 + i: (i * 7 + 3) & 0xFF for i in range(0x280)})

    def finish_and_check(self, board, image):
        """Resets the board, sees the application start, and compares the flash with image."""
        board.command("reset")
        _, at = board.wait_for(r"^reset \(control\)$")
        board.wait_for(HANDOVER, after=at)
        board.command("quit")
        self.assertEqual(board.finish(), 0, board.stderr)
        area = user_area(board)
        want = expected_flash(image)
        for offset in range(len(want)):
            if area[offset] != want[offset]:
                self.fail(f"0x{BASE + offset:08X} holds 0x{area[offset]:02X}, not 0x{want[offset]:02X}")

    def test_several_updates_in_one_session_end_as_the_last_image(self):
        with harness.Board("--fast", "--stop-after", "600000") as board:
            host = harness.SerialHost(board.endpoint("serial"))
            try:
                self.assertEqual(host.connect()[0], 0xFF)
                for image in (self.bigger, self.bigger, self.app):  # the same image again, then another
                    harness.program_over_serial(host, image, connect=False)
                    self.assertEqual(host.request([0xD0, 0], timeout=5), OK, "the end sent again")
            finally:
                host.close()
            self.finish_and_check(board, self.app)

    def test_reconnect_in_the_middle_of_an_update_loses_no_acknowledged_byte(self):
        boot_block = [a for a in sorted(self.bigger) if a < BASE + 0x200]
        rest = [a for a in sorted(self.bigger) if a >= BASE + 0x200]
        cases = (
            # The vector table last, as some hosts send it: everything acknowledged reaches flash.
            ("vector table last", rest + boot_block, OK),
            # The vector table first: its block is held back for the signature, and a new connection
            # cannot program it, so the image may not be signed.
            ("vector table first", boot_block + rest, GENERIC),
        )
        for name, order, end in cases:
            with self.subTest(name), harness.Board("--fast", "--stop-after", "600000") as board:
                host = harness.SerialHost(board.endpoint("serial"))
                try:
                    self.assertEqual(host.connect()[0], 0xFF)
                    self.assertEqual(host.request([0xF6, 0, 0, 0, *BASE.to_bytes(4, "little")]), OK)
                    self.assertEqual(host.request([0xD1, 0, 0, 0, *(END - BASE).to_bytes(4, "little")], timeout=20), OK)
                    # In the middle of a block: 4 packets of 62 bytes past the head of each part.
                    middle = len(boot_block) + 248 if order[0] == BASE else 248
                    harness.program_bytes(host, self.bigger, order[:middle])
                    self.assertEqual(host.connect()[0], 0xFF, "CONNECT again")
                    harness.program_bytes(host, self.bigger, order[middle:])
                    self.assertEqual(host.request([0xD0, 0], timeout=5), end)
                    if end != OK:
                        harness.program_over_serial(host, self.bigger, connect=False)  # started afresh
                finally:
                    host.close()
                self.finish_and_check(board, self.bigger)


if __name__ == "__main__":
    harness.main()
