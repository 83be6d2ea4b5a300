# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Another host that connects to a board in the middle of an update takes the session over: its
CONNECT drops what the bootloader had buffered, and the answers go astray. The update starts over,
with a line that says why, and ends with the image on the board."""

import json
import os
import subprocess
import tempfile
import unittest

import harness


class SecondHost(unittest.TestCase):
    def test_a_second_host_mid_update_is_named_and_the_update_still_ends_well(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = harness.read_hex(harness.ARGS.app)
            image.update({0x08010000 + i: (i * 7 + 3) & 0xFF for i in range(40 * 1024)})
            big = os.path.join(tmp, "big.hex")
            harness.write_hex(big, image)
            with harness.Board("-v", "--stop-after", "600000") as board:
                tool = subprocess.Popen([harness.ARGS.kavrion, "flash", big, "-p", board.endpoint("serial"), "--json"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                _, at = board.wait_for(r"^flash program", timeout=120)  # the programming is under way
                board.wait_for(r"^flash program", timeout=120, after=at + 20)
                second = harness.kavrion("info", "-l", "slcan:" + board.endpoint("can-slcan"))
                self.assertEqual(second.returncode, 0, second.stderr)
                out, err = tool.communicate(timeout=300)
                self.assertEqual(tool.returncode, 0, err)
                result = json.loads(out)["boards"][0]
                self.assertEqual(result["restarts"], 1, err)
                self.assertIn("another host may have connected to the board", err)
                self.assertIn("starting the update over", result["restarted_because"] + err)
                board.wait_for(r"user program started", timeout=30)


if __name__ == "__main__":
    harness.main()
