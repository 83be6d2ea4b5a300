# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The serial link at every line rate the bootloader is built for: the image programs the rate into
USART2, and a host at that rate programs an application that then starts."""

import os
import unittest

import harness

HANDOVER = r"user program started at ([\d.]+) ms"
USART_CLOCK_HZ = 48_000_000
# The default image and those built beside it; the host opens its port at the image's rate.
RATES = {57600: "kavrion-boot.elf", 115200: "kavrion-boot-rs232-115200.elf",
         460800: "kavrion-boot-rs232-460800.elf", 921600: "kavrion-boot-rs232-921600.elf"}


def image_for(baud):
    return os.path.join(os.path.dirname(harness.ARGS.firmware), RATES[baud])


class LineRates(unittest.TestCase):
    def test_the_image_programs_its_rate_into_usart2(self):
        for baud in RATES:
            with self.subTest(baud=baud):
                with harness.Board("--fast", "--trace", "usart2", "--stop-after", "20",
                                   firmware=image_for(baud)) as board:
                    self.assertEqual(board.finish(), 0, board.stderr)
                    brr = [int(m, 16) for m in (l.rsplit(" ", 1)[1] for l in board.lines if " write usart2.BRR " in l)]
                # The board's bring-up rate first, then the link's own, rounded to the nearest divider.
                self.assertEqual(brr[-1], (USART_CLOCK_HZ + baud // 2) // baud, [hex(b) for b in brr])

    def test_a_host_at_the_rate_programs_an_application_that_starts(self):
        image = harness.read_hex(harness.ARGS.app)
        for baud in RATES:
            with self.subTest(baud=baud):
                with harness.Board("--fast", firmware=image_for(baud)) as board:
                    host = harness.SerialHost(board.endpoint("serial"), baud)
                    try:
                        harness.program_over_serial(host, image)
                    finally:
                        host.close()
                    # Only a signature over what was received in full lets the application start.
                    board.command("reset")
                    _, at = board.wait_for(r"^reset \(control\)$")
                    board.wait_for(HANDOVER, after=at)
                    board.command("quit")
                    self.assertEqual(board.finish(), 0, board.stderr)


if __name__ == "__main__":
    harness.main()
