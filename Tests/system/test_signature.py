# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The signature holds only over an image that an update completed: against the real bootloader on
the virtual board, an erase of a page the application uses, or a partial update that goes away part
way, leaves an application that does not start; a partial update that completes starts."""

import json
import os
import tempfile
import unittest

import harness

PAGE = 0x800
USER = 0x08002800
SIGNATURE = range(0x080028C0, 0x080028C4)
# The page a partial update rewrites, past the vector table's: the board's application fills it.
PART = 0x08003000
BIG_END = 0x08008000
HANDOVER = r"user program started at"


def big_image(app):
    """The sample application with data after it up to BIG_END, so that PART belongs to it."""
    image = dict(app)
    for a in range(USER, BIG_END):
        if a not in image and a not in SIGNATURE:
            image[a] = (a * 7 + 3) & 0xFF
    return image


class Signature(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.big = big_image(harness.read_hex(harness.ARGS.app))
        cls.big_hex = os.path.join(cls.tmp.name, "big.hex")
        harness.write_hex(cls.big_hex, cls.big)
        # The update's new page, and the whole image it makes.
        cls.new_page = {a: cls.big[a] ^ 0x5A for a in range(PART, PART + PAGE)}
        cls.updated = {**cls.big, **cls.new_page}
        cls.updated_hex = os.path.join(cls.tmp.name, "updated.hex")
        harness.write_hex(cls.updated_hex, cls.updated)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.board = harness.Board("--fast", "--stop-after", "600000")
        self.port = self.board.endpoint("serial")
        run = self.tool("flash", self.big_hex, "--no-start", "-q")
        self.assertEqual(run.returncode, 0, run.stderr)

    def tearDown(self):
        self.board.close()

    def tool(self, *args):
        return harness.kavrion(*args, "-p", self.port)

    def assert_signature(self, valid):
        run = self.tool("info", "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(json.loads(run.stdout)["boards"][0]["application"]["valid"], valid)
        # In words, what the board's flash tells: the signature, not whether the image is the one meant.
        run = self.tool("info")
        self.assertIn("signature valid (" if valid else "signature not valid", run.stdout)
        self.assertNotIn("application       valid", run.stdout)

    def assert_start_declined(self):
        run = self.tool("start")
        self.assertEqual(run.returncode, 3, run.stdout + run.stderr)
        self.assertIn("did not start the application", run.stderr)

    def partial_update(self, pages_programmed, end):
        """Over raw XCP, as another host tool would: PART erased and written, PROGRAM 0 when end."""
        host = harness.SerialHost(self.port)
        try:
            self.assertEqual(host.connect()[0], 0xFF)
            ok = bytes([0xFF])
            self.assertEqual(host.request([0xF6, 0, 0, 0, *PART.to_bytes(4, "little")]), ok)
            self.assertEqual(host.request([0xD1, 0, 0, 0, *PAGE.to_bytes(4, "little")], timeout=5), ok)
            addrs = [a for a in sorted(self.new_page) if a < PART + int(pages_programmed * PAGE)]
            harness.program_bytes(host, self.new_page, addrs)
            if end:
                self.assertEqual(host.request([0xD0, 0], timeout=5), ok)
        finally:
            host.close()

    def test_an_erase_of_a_page_the_application_uses_leaves_it_not_started(self):
        # Pages it leaves empty change nothing.
        run = self.tool("erase", hex(BIG_END), "1")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("will not start", run.stdout + run.stderr)
        self.assert_signature(True)
        run = self.tool("erase", hex(PART), "1")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("will not start until", run.stdout + run.stderr)
        self.assert_signature(False)
        self.assert_start_declined()
        # Flashed again, it starts.
        run = self.tool("flash", self.big_hex, "-q")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.board.wait_for(HANDOVER)

    def test_a_partial_update_cut_part_way_does_not_start_after_a_power_cycle(self):
        for power_cycle in (False, True):
            with self.subTest(power_cycle=power_cycle):
                self.partial_update(0.5, end=False)
                if power_cycle:
                    self.board.command("power-cycle")
                self.assert_signature(False)
                self.assert_start_declined()

    def test_a_partial_update_that_completes_leaves_the_new_image_whole_and_started(self):
        self.partial_update(1, end=True)
        self.assert_signature(True)
        run = self.tool("verify", self.updated_hex, "--verify", "readback")
        self.assertEqual(run.returncode, 0, run.stderr)
        run = self.tool("start")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.board.wait_for(HANDOVER)


if __name__ == "__main__":
    harness.main()
