"""The flash a cut leaves, worked out from an uncut run's log of flash operations instead of from a run
to the cut: the board's flash before the update, the operations before the cut applied as the flash
does them, the cut one left alone (plain) or half done (torn), as the chip model leaves it. The
campaign takes the real cut at some of these points and compares, byte for byte."""

import harness
import images

PAGE = 2048
TORN_ERASE_BITS = 0x0F  # a partly erased cell has come only part of the way to all ones


def before_update(old_hex):
    """The whole flash as the board holds it before the update: the bootloader and old_hex, signed."""
    with harness.Board("--fast", "--preload", old_hex, "--stop-after", "1") as board:
        board.finish()
        with open(board.flash_image, "rb") as f:
            return f.read()


def torn_clear(to_clear):
    """The bits a torn program clears: every other one of those it was to clear, the lowest first."""
    cleared, take = 0, True
    for bit in range(16):
        if to_clear >> bit & 1:
            if take:
                cleared |= 1 << bit
            take = not take
    return cleared


def after_cut(flash, ops, image, n, torn):
    """The flash (bytes) after a cut at operation n (1-based) of ops ((kind, offset in flash), as the
    campaign reads them from the board's log), whose programs write image
    ({address: byte}; a byte it leaves out is written as 0xFF)."""
    cells = bytearray(flash)
    for i, (kind, offset) in enumerate(ops[:n], 1):
        if kind == "page erase":
            page = slice(offset // PAGE * PAGE, offset // PAGE * PAGE + PAGE)
            if i < n:
                cells[page] = b"\xff" * PAGE
            elif torn:
                cells[page] = bytes(b | TORN_ERASE_BITS for b in cells[page])
            continue
        old = cells[offset] | cells[offset + 1] << 8
        want = image.get(images.FLASH_BASE + offset, 0xFF) | image.get(images.FLASH_BASE + offset + 1, 0xFF) << 8
        if i < n:
            new = old & want  # programming only clears bits
        elif torn:
            new = old & ~torn_clear(old & ~want) & 0xFFFF
        else:
            new = old
        cells[offset:offset + 2] = new.to_bytes(2, "little")
    return bytes(cells)
