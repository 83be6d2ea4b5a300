# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Updates of a board whose application runs, with nobody at it: the sample's update listener hands the
board over when kavrion connects, over serial, slcan and socketcand, with no --reset, --reset-cmd or
button; stray bytes and noise frames do not make it reset; an application that defers or refuses is
reported for what it is."""

import json
import unittest

import can
import serial

import harness

HANDOVER = r"^user program started at "
LISTENER_RESET = r"^reset \(system reset request\)$"


def sample(changed=False):
    return harness.ARGS.app.replace("kavrion-app-blinky.", "kavrion-app-blinky-changed.") if changed else harness.ARGS.app


def resets_since(board, mark):
    return sum(1 for line in board.lines[mark:] if line == "reset (system reset request)")


class FieldUpdate(unittest.TestCase):
    def running(self, board, image, link, blinking=r"^led blinking at 500 ms from "):
        """Flashes image over link into a board whose bootloader answers; waits for it to run (blinking,
        it is past its greeting, whose text would hide its listener's answer)."""
        mark = len(board.lines)
        run = harness.kavrion("flash", image, "--link", link, "-q")
        self.assertEqual(run.returncode, 0, run.stderr)
        _, at = board.wait_for(HANDOVER, after=mark)
        if blinking:
            board.wait_for(blinking, after=at)
        return at

    def update(self, board, link, image, mark):
        """kavrion flash with the application running: the listener hands over, the new one starts."""
        run = harness.kavrion("flash", image, "--link", link, "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("the application handed over", run.stderr)
        self.assertEqual(json.loads(run.stdout)["boards"][0]["reached"], "handed over")
        _, at = board.wait_for(LISTENER_RESET, after=mark)
        board.wait_for(HANDOVER, after=at)
        return run

    def test_each_link_reaches_the_running_application_without_a_reset(self):
        links = {
            "serial": ("", lambda b: "serial:" + b.endpoint("serial")),
            "slcan": ("", lambda b: "slcan:" + b.endpoint("can-slcan")),
            "socketcand": ("--can-socketcand=0", lambda b: "socketcand:" + b.endpoint("can-socketcand")),
        }
        for name, (option, link_of) in links.items():
            with self.subTest(link=name), harness.Board("--fast", "--stop-after", "600000",
                                                        *([option] if option else [])) as board:
                link = link_of(board)
                mark = self.running(board, sample(), link)
                self.update(board, link, sample(changed=True), mark)
                self.assertEqual(resets_since(board, mark), 1)

    def test_stray_bytes_and_noise_frames_leave_the_application_running(self):
        serial_noise = [
            b"\xff\x00",  # CONNECT without its length byte
            b"\x02\xff\x01",  # the user-defined connect mode
            b"\x03\xff\x00\x00",  # a longer frame
            b"\x02\xfe\x00",  # another command
            bytes(range(256)),
            b"\x02\xff",  # the start of a CONNECT: the real one completes it
        ]
        can_noise = [
            can.Message(arbitration_id=0x667, is_extended_id=False, data=[0xFE, 0x00]),
            can.Message(arbitration_id=0x667, is_extended_id=False, data=[]),
            can.Message(arbitration_id=0x667, is_extended_id=False, is_remote_frame=True, dlc=2),
            can.Message(arbitration_id=0x666, is_extended_id=False, data=[0xFF, 0x00]),
            can.Message(arbitration_id=0x7E1, is_extended_id=False, data=[0xFF, 0x00]),
            can.Message(arbitration_id=0x667, is_extended_id=True, data=[0xFF, 0x00]),
        ]
        with harness.Board("--fast", "--stop-after", "600000") as board:
            port, slcan = board.endpoint("serial"), board.endpoint("can-slcan")
            mark = self.running(board, sample(), "serial:" + port)
            with serial.Serial(port, 57600) as uart:
                for noise in serial_noise:
                    uart.write(noise)
                uart.flush()
            with can.Bus(interface="slcan", channel=slcan, bitrate=500000, sleep_after_open=0) as bus:
                for frame in can_noise:
                    bus.send(frame)
            # The noise went ahead of the CONNECTs on each link: only the update's own reset follows.
            self.update(board, "serial:" + port, sample(changed=True), mark)
            self.assertEqual(resets_since(board, mark), 1, "\n".join(board.lines[mark:]))
            mark = len(board.lines)
            with can.Bus(interface="slcan", channel=slcan, bitrate=500000, sleep_after_open=0) as bus:
                for frame in can_noise:
                    bus.send(frame)
            self.update(board, "slcan:" + slcan, sample(), mark)
            self.assertEqual(resets_since(board, mark), 1, "\n".join(board.lines[mark:]))

    def test_a_refusing_application_is_reported_and_a_busy_one_waited_for(self):
        busy = harness.test_app("busy")
        with harness.Board("--fast", "--stop-after", "600000") as board:
            link = "serial:" + board.endpoint("serial")
            mark = self.running(board, busy, link, blinking=None)
            board.command("button press")  # the busy application refuses while it is held
            board.wait_for(r"^button pressed", after=mark)
            run = harness.kavrion("flash", sample(), "--link", link, "--json")
            self.assertEqual(run.returncode, 3, run.stderr)
            self.assertIn("CONNECT refused", run.stderr)
            self.assertIn("ERR_RESOURCE_TEMPORARY_NOT_ACCESSIBLE", run.stderr)
            self.assertIn("the application running on the board does not let the update in", run.stderr)
            self.assertFalse(json.loads(run.stdout)["ok"])
            self.assertEqual(resets_since(board, mark), 0)

            board.command("button release")
            board.wait_for(r"^button released", after=mark)
            run = self.update(board, link, sample(), mark)
            self.assertIn("the application is busy and asks to wait", run.stderr)

    def test_an_application_without_the_listener_is_reported_as_not_answering(self):
        with harness.Board("--fast", "--stop-after", "600000") as board:
            link = "serial:" + board.endpoint("serial")
            self.running(board, harness.test_app("silent"), link, blinking=r"^led blinking at 250 ms from ")
            run = harness.kavrion("info", "--link", link)
            self.assertEqual(run.returncode, 2, run.stderr)
            self.assertIn("no answer to CONNECT", run.stderr)
            self.assertIn("update listener", run.stderr)


if __name__ == "__main__":
    harness.main()
