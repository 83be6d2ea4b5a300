# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""kavrion against a board that declares what cannot work, or answers a checksum badly: a scripted
board on a pseudo-terminal. Packet sizes below the protocol's minimum or above the link's, a board
without programming or of another protocol version end the run with status 2 and a message naming
the value, after a few CONNECTs and before anything is erased; a short or garbled checksum answer is
asked again."""

import json
import os
import threading
import unittest

import harness

GOOD_CONNECT = bytes([0xFF, 0x10, 0x00, 0x40, 0x40, 0x00, 0x01, 0x01])
GOOD_PROGRAM_START = bytes([0xFF, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00])
# The checksum of erased flash: 0x100 bytes of 0xFF add up to 0x00.
GOOD_CHECKSUM = bytes([0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00])


class ScriptedBoard:
    """Answers serial XCP frames on a pseudo-terminal: CONNECT, PROGRAM_START and the first
    BUILD_CHECKSUMs as given, SYNCH with FE 00, anything else with FF. Counts what it was sent."""

    def __init__(self, connect=GOOD_CONNECT, program_start=GOOD_PROGRAM_START, checksums=()):
        self.master, slave = os.openpty()
        self.port = os.ttyname(slave)
        self._slave = slave
        self.answers = {0xFF: connect, 0xD2: program_start}
        self.checksums = list(checksums)
        self.received = []
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def count(self, code):
        return sum(1 for p in self.received if p[0] == code)

    def _serve(self):
        pending = b""
        while not self._stop:
            try:
                pending += os.read(self.master, 256)
            except OSError:
                return
            while pending and len(pending) > pending[0]:
                packet, pending = pending[1:1 + pending[0]], pending[1 + pending[0]:]
                self.received.append(packet)
                if packet[0] == 0xFC:
                    answer = bytes([0xFE, 0x00])
                elif packet[0] == 0xF3:
                    answer = self.checksums.pop(0) if self.checksums else GOOD_CHECKSUM
                else:
                    answer = self.answers.get(packet[0], bytes([0xFF]))
                os.write(self.master, bytes([len(answer)]) + answer)

    def close(self):
        self._stop = True
        os.close(self._slave)
        os.close(self.master)


class BoardDeclarations(unittest.TestCase):
    def test_unusable_declarations_end_the_run_naming_the_value_before_anything_is_erased(self):
        cases = [
            # name, CONNECT answer, PROGRAM_START answer, words in the message
            ("MAX_CTO below 8", bytes([0xFF, 0x10, 0x00, 0x01, 0x40, 0x00, 0x01, 0x01]), GOOD_PROGRAM_START,
             "MAX_CTO 1, below the protocol's minimum of 8"),
            ("MAX_CTO above the link", bytes([0xFF, 0x10, 0x00, 0xFF, 0x40, 0x00, 0x01, 0x01]), GOOD_PROGRAM_START,
             "MAX_CTO 255, more than the link carries (64)"),
            ("MAX_DTO below 8", bytes([0xFF, 0x10, 0x00, 0x40, 0x04, 0x00, 0x01, 0x01]), GOOD_PROGRAM_START,
             "MAX_DTO 4"),
            ("no programming resource", bytes([0xFF, 0x00, 0x00, 0x40, 0x40, 0x00, 0x01, 0x01]), GOOD_PROGRAM_START,
             "lacks PGM"),
            ("another protocol version", bytes([0xFF, 0x10, 0x00, 0x40, 0x40, 0x00, 0x02, 0x01]), GOOD_PROGRAM_START,
             "protocol layer version 2"),
            ("MAX_CTO_PGM 1", GOOD_CONNECT, bytes([0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00]), "MAX_CTO_PGM 1"),
            ("MAX_CTO_PGM above MAX_CTO", GOOD_CONNECT, bytes([0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00]),
             "MAX_CTO_PGM 255"),
        ]
        for name, connect, program_start, words in cases:
            with self.subTest(case=name):
                board = ScriptedBoard(connect, program_start)
                try:
                    run = harness.kavrion("flash", harness.ARGS.app, "-p", board.port, timeout=60)
                finally:
                    board.close()
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(words, run.stderr)
                self.assertLessEqual(board.count(0xFF), 5, "a flood of CONNECTs")
                self.assertEqual(board.count(0xD1), 0, "erased")
                self.assertEqual(board.count(0xD0) + board.count(0xC9), 0, "programmed")

    def test_a_board_faster_than_the_data_sheet_is_named_so_and_the_fraction_of_the_bound_stays_at_1(self):
        board = ScriptedBoard()
        try:
            run = harness.kavrion("flash", harness.ARGS.app, "-p", board.port, "--verify", "none", "--no-start",
                                  "--json", timeout=60)
        finally:
            board.close()
        self.assertEqual(run.returncode, 0, run.stderr)
        result = json.loads(run.stdout)["boards"][0]
        self.assertLessEqual(result["efficiency"], 1.0)
        self.assertTrue(result["faster_than_bound"])
        self.assertIn("faster than the link's bound", run.stderr)

    def test_a_short_or_garbled_checksum_answer_is_asked_again(self):
        cases = [
            ("short", [bytes([0xFF, 0x01])]),
            ("another command's", [GOOD_CONNECT]),
            ("two in a row", [bytes([0xFF]), bytes([0xFF, 0x01, 0x00])]),
        ]
        for name, first_answers in cases:
            with self.subTest(case=name):
                board = ScriptedBoard(checksums=first_answers)
                try:
                    run = harness.kavrion("checksum", "0x08002800", "0x100", "-p", board.port, timeout=60)
                finally:
                    board.close()
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.strip(), "0x00")
                self.assertEqual(board.count(0xF3), 1 + len(first_answers))


if __name__ == "__main__":
    harness.main()
