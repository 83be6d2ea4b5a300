# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The flash a cut leaves, worked out from an uncut run's log of flash operations instead of from a run
to the cut: the board's flash before the update, the operations before the cut applied as the flash
does them, the cut one left alone (plain) or part way (torn: every other one of the bits it changes,
the lowest first, one of the outcomes a cell part way through can show). The campaign takes the real
cut at some of these points and holds it against its checkpoint (cut_matches)."""

import harness
import images

PAGE = 2048


def before_update(old_hex):
    """The whole flash as the board holds it before the update: the bootloader and old_hex, signed."""
    with harness.Board("--fast", "--preload", old_hex, "--stop-after", "1") as board:
        board.finish()
        with open(board.flash_image, "rb") as f:
            return f.read()


def cells(op):
    """The slice of the flash that operation op ((kind, offset in flash)) changes."""
    kind, offset = op
    if kind == "page erase":
        return slice(offset // PAGE * PAGE, offset // PAGE * PAGE + PAGE)
    return slice(offset, offset + 2)


def _done(cells_now, op, image):
    """cells_now after op has run whole; a program writes image's bytes ({address: byte}; 0xFF where
    it has none), and only clears bits."""
    where = cells(op)
    if op[0] == "page erase":
        cells_now[where] = b"\xff" * PAGE
        return
    for i in range(where.start, where.stop):
        cells_now[i] &= image.get(images.FLASH_BASE + i, 0xFF)


def _part_way(before, done):
    """A cell part way from before to done: every other one of the bits that change, the lowest first."""
    changing, reached, take = before ^ done, 0, True
    for bit in range(8):
        if changing >> bit & 1:
            if take:
                reached |= 1 << bit
            take = not take
    return (done & reached) | (before & ~reached)


def after_cut(flash, ops, image, n, torn):
    """The flash (bytes) after a cut at operation n (1-based) of ops ((kind, offset in flash), as the
    campaign reads them from the board's log). Only programs after the update's erases are sure to
    write image's bytes: the campaign takes checkpoints there only."""
    state = bytearray(flash)
    for op in ops[:n - 1]:
        _done(state, op, image)
    if torn:
        where, before = cells(ops[n - 1]), bytes(state[cells(ops[n - 1])])
        _done(state, ops[n - 1], image)
        state[where] = bytes(_part_way(b, d) for b, d in zip(before, state[where]))
    return bytes(state)


def cut_matches(real, flash, ops, image, n, torn):
    """None when the flash a real cut at operation n left is the one its checkpoint stands for: plain,
    the same bytes; torn, the same outside operation n's cells and, inside them, each bit either as
    before the operation or as after it (the chip model picks its own bits part way). Otherwise the
    first byte that is not."""
    before = after_cut(flash, ops, image, n, False)
    where = cells(ops[n - 1]) if torn else slice(0, 0)
    done = bytearray(before)
    _done(done, ops[n - 1], image)
    for i in range(len(real)):
        if real[i] == before[i]:
            continue
        if where.start <= i < where.stop and (real[i] ^ before[i]) & ~(done[i] ^ before[i]) == 0:
            continue
        return f"the cut left 0x{real[i]:02X} at 0x{images.FLASH_BASE + i:08X}, its checkpoint 0x{before[i]:02X}"
    return None


class Whole:
    """Whether a flash state holds every byte of an image ({address: byte}), kept up to date as
    cells change (touched) rather than compared anew at each state."""

    def __init__(self, state, image):
        self.expect = {a - images.FLASH_BASE: v for a, v in image.items()}
        self.wrong = {i for i, v in self.expect.items() if state[i] != v}

    def touched(self, state, where):
        for i in range(where.start, where.stop):
            if i in self.expect:
                if state[i] == self.expect[i]:
                    self.wrong.discard(i)
                else:
                    self.wrong.add(i)

    def __bool__(self):
        return not self.wrong


def walk(flash, ops, image, first, candidates):
    """The flash at every cut from operation first on, plain and torn, as after_cut leaves it, in one
    pass: yields (n, torn, state, whole) with state one bytearray changed in place between yields
    (read it before the next) and whole the indices of the candidates (images) it holds whole."""
    state = bytearray(flash)
    for op in ops[:first - 1]:
        _done(state, op, image)
    wholes = [Whole(state, c) for c in candidates]

    def changed(where):
        for w in wholes:
            w.touched(state, where)
        return {i for i, w in enumerate(wholes) if w}

    whole = changed(slice(0, 0))
    for n in range(first, len(ops) + 1):
        yield n, False, state, whole
        where, before = cells(ops[n - 1]), bytes(state[cells(ops[n - 1])])
        _done(state, ops[n - 1], image)
        after = bytes(state[where])
        state[where] = bytes(_part_way(b, d) for b, d in zip(before, after))
        yield n, True, state, changed(where)
        state[where] = after
        whole = changed(where)
