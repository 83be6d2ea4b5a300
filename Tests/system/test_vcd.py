# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""--vcd: the waveform decodes back to what crossed the wires - USART2's bytes both ways, CAN frames
with a valid CRC and their acknowledgement - and shows the LED blinking at 100 ms while the
bootloader runs, then the application taking over."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

import can

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from vcd import level_at, read_vcd  # noqa: E402  (the reader that scripts/vcd_svg.py draws from)


def sigrok(path, decoder, annotations=None):
    """The annotation texts that sigrok-cli's protocol decoder gives for the waveform, in order."""
    cmd = ["sigrok-cli", "-I", "vcd:downsample=100", "-i", path, "-P", decoder]
    out = subprocess.run(cmd + (["-A", annotations] if annotations else []), check=True, capture_output=True,
                         text=True).stdout
    return [line.split(": ", 1)[1] for line in out.splitlines()]


def decode_uart(path, line, baud):
    """The characters on one USART line, by sigrok's UART decoder (8N1, framing errors named)."""
    texts = sigrok(path, f"uart:rx={line}:baudrate={baud}", "uart=rx-data:rx-warnings")
    return [int(t, 16) if len(t) == 2 else t for t in texts]


def decode_can(path, line, bitrate):
    """(identifier, data, CRC valid, acknowledged) of each frame, by sigrok's CAN decoder."""
    frames = []
    for text in sigrok(path, f"can:can_rx={line}:nominal_bitrate={bitrate}"):
        if text == "Start of frame":
            frame = {"id": None, "data": b"", "crc": True, "ack": False}
            frames.append(frame)
        elif text.startswith("Identifier: "):
            frame["id"] = int(text.split("(")[1].rstrip(")"), 16)
        elif text.startswith("Data byte "):
            frame["data"] += bytes([int(text.rsplit(" ", 1)[1], 16)])
        elif text == "CRC is invalid":
            frame["crc"] = False
        elif text.startswith("ACK slot: "):
            frame["ack"] = text == "ACK slot: ACK"
    return [(f["id"], f["data"], f["crc"], f["ack"]) for f in frames]


def record(*extra, session=None, check=None):
    """A run with --vcd; session(board) talks to it meanwhile, then check(path, result) looks at the
    file. Returns the waveform as read by scripts/vcd.py."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "board.vcd")
        with harness.Board("--vcd", path, *extra) as board:
            result = session(board) if session else None
            assert board.finish() == 0, board.stderr
            if check:
                check(path, result)
            return read_vcd(path)


class Vcd(unittest.TestCase):
    def test_serial_and_can_traffic_decode_back_from_the_waveform(self):
        def session(board):
            # The board's line follows the firmware's rate, which passes through other values while
            # it sets up its clock; the host starts once that is over.
            time.sleep(0.1)
            host = harness.SerialHost(board.endpoint("serial"))
            try:
                answer = host.connect()
            finally:
                host.close()
            with can.Bus(interface="slcan", channel=board.endpoint("can-slcan"), bitrate=500000,
                         sleep_after_open=0) as bus:
                bus.send(can.Message(arbitration_id=0x667, is_extended_id=False, data=[0xFA, 0x00]))
                reply = bus.recv(2)
            # Ended when the host is done, not at a virtual time a loaded machine may reach first.
            board.command("quit")
            return answer, reply

        def check(path, result):
            answer, reply = result
            self.assertIsNotNone(reply)
            self.assertEqual(decode_uart(path, "USART2_TX", 57600), list(bytes([len(answer)]) + answer))
            rx = decode_uart(path, "USART2_RX", 57600)
            self.assertEqual(rx, [0x02, 0xFF, 0x00] * (len(rx) // 3))
            self.assertTrue(rx)

            frames = decode_can(path, "CAN_RX", 500000)
            self.assertIn((0x667, bytes([0xFA, 0x00]), True, True), frames)
            self.assertIn((0x7E1, bytes(reply.data), True, True), frames)
            # The board's own TX pin: dominant only where the bus is (a wired AND), for its answer
            # and the acknowledgement it gives the host's frame.
            w = read_vcd(path)
            low = [(a, b) for (a, v), (b, _) in zip(w["CAN_TX"], w["CAN_TX"][1:]) if not v]
            self.assertGreater(len(low), 10)
            for a, b in low:
                self.assertFalse(level_at(w["CAN_RX"], (a + b) / 2), f"TX dominant at {a} ns, the bus recessive")

        record(session=session, check=check)

    def test_led_blinks_at_100ms_under_the_bootloader_until_the_application_starts(self):
        w = record("--fast", "--stop-after", "1700", "--preload", harness.ARGS.app)
        start = [t for t, v in w["USER_PROGRAM"] if v]
        self.assertEqual(len(start), 1)
        self.assertAlmostEqual(start[0] / 1e6, 500, delta=10)
        edges = [t for t, _ in w["PA5_LED"][1:] if t < start[0]]
        gaps = [(b - a) / 1e6 for a, b in zip(edges, edges[1:])]
        self.assertGreaterEqual(len(gaps), 3)
        for gap in gaps:
            self.assertAlmostEqual(gap, 100.0, delta=0.5)
        # After the hand-over the application blinks at its own 500 ms.
        after = [t for t, _ in w["PA5_LED"] if t > start[0] + 100e6]
        self.assertAlmostEqual((after[1] - after[0]) / 1e6, 500.0, delta=1.0)
        # The button is released all along: PC13 high.
        self.assertEqual(w["PC13_BUTTON"], [(0, True)])


if __name__ == "__main__":
    harness.main()
