# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""A full-area update on the virtual board, paced to the wall clock as a real host meets it: 246 KB
programmed over CAN (python-can on slcan) and over the serial line (pyserial). Each run reports the
wall time of the update, the virtual time it took, the part of it the board spent waiting for the
host (--stats), and so the bootloader's own time (line, flash, processing). The update on the
virtual board should take no more than 1.25 times the bootloader's own time: that goal is judged on
the host tool's update (kavrion_bench.py); these hosts in Python are told beside it, so that a slow
one stops no other figure."""

import argparse
import os
import random
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "Tests", "system"))
import can  # noqa: E402
import harness  # noqa: E402

USER_BASE, USER_SIZE = 0x08002800, 0x3D800
BOUND = 1.25


def area_bytes():
    rng = random.Random(16)
    data = bytearray(rng.randbytes(USER_SIZE))
    data[0xC0:0xC4] = b"\xff\xff\xff\xff"  # the signature word is the bootloader's
    return bytes(data)


def figures(lines):
    out = {}
    for line in lines:
        m = re.match(r"stats: waiting for hosts: serial ([\d.]+) ms, CAN ([\d.]+) ms", line)
        if m:
            out["serial_wait_ms"], out["can_wait_ms"] = float(m.group(1)), float(m.group(2))
    return out


def run_update(request, chunk, connect):
    """CONNECT, erase the area, program it in chunks, end; returns wall seconds."""
    ok = b"\xff"
    connect()
    start = time.monotonic()
    assert request([0xF6, 0, 0, 0, *USER_BASE.to_bytes(4, "little")]) == ok
    assert request([0xD1, 0, 0, 0, *USER_SIZE.to_bytes(4, "little")], timeout=20) == ok
    data = area_bytes()
    for off in range(0, USER_SIZE, chunk):
        part = data[off:off + chunk]
        if part == b"\xff" * len(part):
            assert request([0xF6, 0, 0, 0, *(USER_BASE + off + chunk).to_bytes(4, "little")]) == ok
            continue
        assert request([0xD0, len(part), *part]) == ok, f"PROGRAM at 0x{USER_BASE + off:08X} refused"
    assert request([0xD0, 0], timeout=5) == ok
    return time.monotonic() - start


def can_update():
    with harness.Board("--stats") as board:
        bus = can.Bus(interface="slcan", channel=board.endpoint("can-slcan"), bitrate=500000, sleep_after_open=0)

        def request(packet, timeout=2.0):
            bus.send(can.Message(arbitration_id=0x667, is_extended_id=False, data=packet))
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                msg = bus.recv(deadline - time.monotonic())
                if msg is not None and msg.arbitration_id == 0x7E1:
                    return bytes(msg.data)
            return None

        def connect():
            while request([0xFF, 0], timeout=0.3) is None:
                pass

        try:
            wall = run_update(request, 6, connect)
        finally:
            bus.shutdown()
        board.command("quit")
        board.finish(120)
        return wall, figures(board.lines)["can_wait_ms"] / 1e3


def serial_update():
    with harness.Board("--stats") as board:
        host = harness.SerialHost(board.endpoint("serial"))
        try:
            wall = run_update(lambda p, timeout=2.0: host.request(p, timeout), 62, host.connect)
        finally:
            host.close()
        board.command("quit")
        board.finish(120)
        return wall, figures(board.lines)["serial_wait_ms"] / 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vboard", required=True)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--only", choices=["can", "serial"])
    args = parser.parse_args()
    harness.ARGS = argparse.Namespace(vboard=args.vboard, firmware=args.firmware, app=None, programs=None)
    worst = 0.0
    for name, run in [("CAN (slcan, 500 kbit/s, 6 bytes a request)", can_update),
                      ("serial (57600 baud, 62 bytes a request)", serial_update)]:
        if args.only and not name.lower().startswith(args.only):
            continue
        wall, host_wait = run()
        own = wall - host_wait
        ratio = wall / own
        worst = max(worst, ratio)
        print(f"full-area update over {name}: {wall:.1f} s, of which the bootloader's own {own:.1f} s "
              f"and waiting for the host {host_wait:.1f} s: {ratio:.2f}x its own time")
    print(f"worst with python-can/pyserial as the host: {worst:.2f}x "
          f"({'within' if worst <= BOUND else 'above'} {BOUND}x; the host tool's figure follows)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
