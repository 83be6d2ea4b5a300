# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""A host on the serial line (pyserial on the pseudo-terminal) against the paced board."""

import os
import tempfile
import unittest

import harness


class SerialXcp(unittest.TestCase):
    def test_connect_get_id_upload_answer_byte_exact(self):
        with harness.Board("--stop-after", "30000") as board:
            host = harness.SerialHost(board.endpoint("serial"))
            try:
                self.assertEqual(host.connect(), bytes.fromhex("ff10004040000101"))
                self.assertEqual(host.request([0xFA, 0x00]), bytes.fromhex("ff00000007000000"))
                self.assertEqual(host.request([0xF5, 0x07]), b"\xffKavrion")
            finally:
                host.close()
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)

    def test_serial_link_names_the_terminal_and_goes_with_the_board(self):
        with tempfile.TemporaryDirectory() as d:
            link = os.path.join(d, "ttyKavrion")
            with harness.Board("--stop-after", "30000", "--serial-link", link) as board:
                pts = board.endpoint("serial")
                self.assertEqual(os.path.realpath(link), os.path.realpath(pts))
                host = harness.SerialHost(link)
                try:
                    self.assertEqual(host.connect()[:2], b"\xff\x10")
                finally:
                    host.close()
                board.command("quit")
                self.assertEqual(board.finish(), 0)
            self.assertFalse(os.path.lexists(link))


if __name__ == "__main__":
    harness.main()
