# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The applications of the campaign and the soak: the sample application and filler variants of it
that fill the user area up to an address and start and greet differently."""

import random

import harness

USER_BASE = 0x08002800
USER_END = 0x08040000  # one past the last byte
SIGNATURE_WORD = range(0x080028C0, 0x080028C4)
FLASH_BASE = 0x08000000
RESET_VECTOR = USER_BASE + 4
SAMPLE_GREETING = b"Kavrion sample application"
FILLER_GREETING = b"Kavrion filler application"


def _word(image, addr):
    return int.from_bytes(bytes(image[addr + i] for i in range(4)), "little")


def filler_from(sample, end=USER_END, seed=14):
    """{address: byte} of a filler application, made from the sample's {address: byte}: seeded random
    bytes up to end. Its reset handler sits in its last eight bytes and jumps on to the sample's, so the
    hand-over line tells the two apart and the filler starts only if its last page is there too."""
    stub_addr = end - 8
    image = dict(sample)
    raw = bytes(image.get(a, 0xFF) for a in range(USER_BASE, max(sample) + 1))
    at = raw.find(SAMPLE_GREETING)
    if at < 0:
        raise ValueError("the sample application's greeting is not in its image")
    for i, b in enumerate(FILLER_GREETING):
        image[USER_BASE + at + i] = b
    rng = random.Random(seed)
    for addr in range(USER_BASE, end):
        if addr not in image and addr not in SIGNATURE_WORD:
            image[addr] = rng.randrange(256)
    sample_reset = _word(sample, RESET_VECTOR)
    stub = bytes([0x00, 0x48, 0x00, 0x47]) + sample_reset.to_bytes(4, "little")  # ldr r0, [pc, #0]; bx r0
    for i, b in enumerate(stub):
        image[stub_addr + i] = b
    for i, b in enumerate((stub_addr | 1).to_bytes(4, "little")):
        image[RESET_VECTOR + i] = b
    return image


def reset_handler(image):
    return _word(image, RESET_VECTOR)


def holds_whole(flash, image):
    """True when the flash (the board's 256 KB image file) holds every byte of image."""
    return all(flash[addr - FLASH_BASE] == value for addr, value in image.items())


read_hex = harness.read_hex
write_hex = harness.write_hex
