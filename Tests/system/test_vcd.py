"""--vcd: the waveform decodes back to what crossed the wires - USART2's bytes both ways, CAN frames
with a valid CRC and their acknowledgement - and shows the LED blinking at 100 ms while the
bootloader runs, then the application taking over."""

import os
import sys
import tempfile
import time
import unittest

import can

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from vcd import level_at, read_vcd  # noqa: E402  (the reader that scripts/vcd_svg.py draws from)


def decode_uart(changes, baud):
    """8N1 characters: the falling edge of a start bit, then bits sampled in their middle; None for a
    character without its stop bit."""
    bit = 1e9 / baud
    out, i, busy_until = [], 0, -1
    for at, v in changes:
        if v or at < busy_until:
            continue
        value = sum(level_at(changes, at + (1.5 + k) * bit) << k for k in range(8))
        out.append(value if level_at(changes, at + 9.5 * bit) else None)  # None: a framing error
        busy_until = at + 9.5 * bit
    return out


def crc15(bits):
    crc = 0
    for b in bits:
        top = (crc >> 14) & 1
        crc = (crc << 1) & 0x7FFF
        if b != top:
            crc ^= 0x4599
    return crc


def decode_can(changes, bitrate):
    """Standard frames on a CAN line: destuffed, the CRC checked, and whether they were acked."""
    bit = 1e9 / bitrate
    frames, busy_until = [], -1
    for at, v in changes:
        if v or at < busy_until:
            continue
        if all(level_at(changes, at + (1.5 + k) * bit) for k in range(6)):
            continue  # a lone dominant bit: an acknowledgement, not a start of frame (stuffing allows 5)
        raw, run, last, t = [], 0, None, at + bit / 2
        while True:  # destuff up to the CRC: SOF + 11 + 3 + 4 + data + 15 bits
            b = level_at(changes, t)
            t += bit
            if run == 5:
                assert b != last, f"stuff error at {t} ns"
                run, last = 1, b
                continue
            run = run + 1 if b == last else 1
            last = b
            raw.append(int(b))
            if len(raw) >= 19:
                dlc = int("".join(map(str, raw[15:19])), 2)
                if len(raw) == 19 + 8 * min(dlc, 8) + 15:
                    break
        ident = int("".join(map(str, raw[1:12])), 2)
        data = bytes(int("".join(map(str, raw[19 + 8 * i:27 + 8 * i])), 2) for i in range(min(dlc, 8)))
        crc_ok = crc15(raw[:-15]) == int("".join(map(str, raw[-15:])), 2)
        acked = not level_at(changes, t + bit)  # after the CRC delimiter
        frames.append((ident, data, crc_ok, acked))
        busy_until = t + 10 * bit
    return frames


def record(*extra, session=None):
    """A run with --vcd; session(board) talks to it meanwhile. Returns the waveform and the board."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "board.vcd")
        with harness.Board("--vcd", path, *extra) as board:
            result = session(board) if session else None
            assert board.finish() == 0, board.stderr
            return read_vcd(path), result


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

        w, (answer, reply) = record(session=session)
        self.assertIsNotNone(reply)

        # USART2 both ways, bit by bit at 57600 baud.
        self.assertEqual(decode_uart(w["USART2_TX"], 57600), list(bytes([len(answer)]) + answer))
        rx = decode_uart(w["USART2_RX"], 57600)
        self.assertEqual(rx, [0x02, 0xFF, 0x00] * (len(rx) // 3))
        self.assertTrue(rx)

        # CAN: the request, acknowledged by the controller, and its answer, acknowledged by the host.
        frames = decode_can(w["CAN_RX"], 500000)
        self.assertIn((0x667, bytes([0xFA, 0x00]), True, True), frames)
        self.assertIn((0x7E1, bytes(reply.data), True, True), frames)
        own = decode_can(w["CAN_TX"], 500000)
        self.assertEqual([f[:3] for f in own], [(0x7E1, bytes(reply.data), True)])

    def test_led_blinks_at_100ms_under_the_bootloader_until_the_application_starts(self):
        w, _ = record("--fast", "--stop-after", "1700", "--preload", harness.ARGS.app)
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
