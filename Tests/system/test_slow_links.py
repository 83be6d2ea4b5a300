# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""kavrion over links whose answers come late (a USB adapter under load, Bluetooth serial, a
socketcand server on another host), given by the virtual board's --latency and --jitter: the update
succeeds, verifies and starts the application whatever the delay, and no answer is ever taken for
another request's."""

import json
import os
import tempfile
import threading
import unittest

import harness

USER_BASE = 0x08002800
# The least application that starts: the stack pointer, the reset handler and five more signed
# vectors, then the handler itself, a branch to itself. Small, so that an update over CAN at a
# second each way stays some tens of round trips.
HANDLER = USER_BASE + 0x1C
TINY = {USER_BASE + i: b for i, b in enumerate(
    (0x20008000).to_bytes(4, "little") + (HANDLER | 1).to_bytes(4, "little") + bytes(range(1, 21)) + b"\xfe\xe7")}

# link, latency each way and jitter (ms); each is updated with a checksum verify and with none.
CASES = [
    ("serial", 0, 0), ("slcan", 0, 0),
    ("serial", 50, 0), ("slcan", 50, 0),
    ("serial", 300, 100), ("slcan", 300, 0), ("socketcand", 300, 100),
    ("serial", 1000, 0), ("slcan", 1000, 50),
]


def link_of(board, kind):
    return {"serial": lambda: "serial:" + board.endpoint("serial"),
            "slcan": lambda: "slcan:" + board.endpoint("can-slcan"),
            "socketcand": lambda: "socketcand:" + board.endpoint("can-socketcand")}[kind]()


class SlowLinks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.image = os.path.join(cls.tmp.name, "tiny.hex")
        harness.write_hex(cls.image, TINY)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def update(self, kind, latency, jitter, verify):
        """One update on a fresh board behind the latency; what went wrong, or None."""
        extra = ["--latency", str(latency), "--jitter", str(jitter)]
        if kind == "socketcand":
            extra += ["--can-socketcand", "0"]
        with harness.Board(*extra) as board:
            run = harness.kavrion("flash", self.image, "--link", link_of(board, kind), "--verify", verify, "--json",
                                  "-q", timeout=240)
            if run.returncode != 0:
                return f"status {run.returncode}: {run.stderr}"
            result = json.loads(run.stdout)["boards"][0]
            # The line time taken off the round trip is the baud rate's, which a pseudo-terminal does not keep.
            if not 2 * latency - 5 <= result["round_trip_latency_seconds"] * 1e3 <= 2 * (latency + jitter) + 1000:
                return f"a round trip of {result['round_trip_latency_seconds'] * 1e3:.0f} ms"
            if not result["started"]:
                return f"not started: {result}"
            try:
                m, _ = board.wait_for(r"user program started at [\d.]+ ms, reset handler 0x([0-9A-Fa-f]+)", timeout=30)
            except AssertionError as e:
                return str(e)
            if int(m.group(1), 16) & ~1 != HANDLER:
                return f"started 0x{m.group(1)}"
            board.command("quit")
            board.finish()
            with open(board.flash_image, "rb") as f:
                f.seek(USER_BASE - 0x08000000)
                flash = f.read(len(TINY))
            want = bytes(TINY[USER_BASE + i] for i in range(len(TINY)))
            if flash != want:
                return f"the flash holds {flash.hex()}, not {want.hex()}"
            return None

    def test_an_update_succeeds_verifies_and_starts_at_any_latency(self):
        # The cases of one latency run side by side, each on its own board.
        for latency in sorted({c[1] for c in CASES}):
            runs = [(kind, latency, jitter, verify) for kind, lat, jitter in CASES if lat == latency
                    for verify in ("checksum", "none")]
            outcomes = {}

            def one(case):
                outcomes[case] = self.update(*case)

            threads = [threading.Thread(target=one, args=(case,)) for case in runs]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for case in runs:
                with self.subTest(link=case[0], latency=case[1], jitter=case[2], verify=case[3]):
                    self.assertIsNone(outcomes[case])

    def test_a_declined_start_is_told_however_late_its_answer_comes(self):
        # The start pin held low: the bootloader answers PROGRAM_RESET and stays, a round trip later.
        for monitor in ([], ["--monitor", "1"]):
            with self.subTest(monitor=bool(monitor)), harness.Board("--latency", "300", "--button", "pressed") as board:
                run = harness.kavrion("flash", self.image, "-p", board.endpoint("serial"), *monitor, timeout=120)
                self.assertEqual(run.returncode, 3, run.stderr)
                self.assertIn("did not start the application", run.stderr)


if __name__ == "__main__":
    harness.main()
