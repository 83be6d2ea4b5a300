# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Benchmarks of the virtual board (make bench): emulation speed free-running, the real-time factor
against a 48 MHz Cortex-M0, and the bootloader's main-loop passes idle and while frames arrive on
the serial line and on CAN; and, paced to the wall clock with no host talking, the share of a core
the board takes (the bootloader polling its links, and an application). Figures of a run on this
machine are in bench/README.md."""

import argparse
import os
import re
import resource
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "Tests", "system"))
import can  # noqa: E402
import harness  # noqa: E402

CHAR_TIME_57600_CYCLES = 8333  # one 10-bit character at 57600 baud, in 48 MHz cycles


def stats(lines):
    out = {}
    for line in lines:
        m = re.match(r"stats: ([\d.]+) million instructions/s, ([\d.]+)x real time", line)
        if m:
            out["mips"], out["rtf"] = float(m.group(1)), float(m.group(2))
        m = re.match(r"stats: (main-loop passes|passes while receiving): (\d+), "
                     r"cycles min (\d+) / median (\d+) / max (\d+)", line)
        if m:
            out[m.group(1)] = tuple(int(m.group(i)) for i in range(2, 6))
    return out


def idle(args):
    with harness.Board("--fast", "--stop-after", "10000", "--stats") as board:
        board.finish(300)
        return stats(board.lines)


def serial_traffic(args):
    with harness.Board("--fast", "--stats") as board:
        host = harness.SerialHost(board.endpoint("serial"))
        try:
            host.connect()
            host.request([0xF6, 0, 0, 0, *0x20000000.to_bytes(4, "little")])  # outside flash: refused, no flash time
            for i in range(300):
                host.request([0xD0, 62, *([i & 0xFF] * 62)])  # a 65-byte frame arrives each time
                host.request([0xF5, 63])
        finally:
            host.close()
        board.command("quit")
        board.finish(300)
        return stats(board.lines)


def can_traffic(args):
    with harness.Board("--fast", "--stats") as board:
        bus = can.Bus(interface="slcan", channel=board.endpoint("can-slcan"), bitrate=500000, sleep_after_open=0)

        def request(packet):
            bus.send(can.Message(arbitration_id=0x667, is_extended_id=False, data=packet))
            while True:
                msg = bus.recv(0.5)
                if msg is None or msg.arbitration_id == 0x7E1:
                    return msg

        try:
            while request([0xFF, 0]) is None:  # until the bootloader has its controller up
                pass
            for _ in range(300):
                request([0xF5, 7])
        finally:
            bus.shutdown()
        board.command("quit")
        board.finish(300)
        return stats(board.lines)


def paced_idle(*extra, seconds=3.0):
    """The share of a core a paced board takes over `seconds` of wall time with no host talking."""
    def used():
        r = resource.getrusage(resource.RUSAGE_CHILDREN)
        return r.ru_utime + r.ru_stime
    before = used()
    with harness.Board("--stop-after", str(int(seconds * 1000)), *extra) as board:
        board.finish(60)
    return (used() - before) / seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vboard", required=True)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--app", help="an application, for the paced idle figure with it running")
    args = parser.parse_args()
    harness.ARGS = argparse.Namespace(vboard=args.vboard, firmware=args.firmware, app=None, programs=None)

    runs = [("idle, 10 s of virtual time", idle), ("serial: 600 frames, 300 of 65 bytes", serial_traffic),
            ("CAN (slcan): 300 frames", can_traffic)]
    worst = 0
    for title, run in runs:
        s = run(args)
        passes, rx = s.get("main-loop passes"), s.get("passes while receiving")
        print(f"{title}:")
        print(f"  {s['mips']:.1f} million instructions/s, {s['rtf']:.2f}x real time")
        print(f"  main-loop passes: {passes[0]}, cycles min {passes[1]} / median {passes[2]} / max {passes[3]}")
        if rx and rx[0]:
            print(f"  passes while input arrives: {rx[0]}, cycles min {rx[1]} / median {rx[2]} / max {rx[3]}")
            worst = max(worst, rx[3])
    print(f"paced, no host talking: the bootloader takes {paced_idle():.2f} of a core", end="")
    print(f", an application {paced_idle('--preload', args.app):.2f}" if args.app else "")
    verdict = "below" if worst < CHAR_TIME_57600_CYCLES else "ABOVE"
    print(f"longest pass while a frame arrives: {worst} cycles, {verdict} one character at 57600 baud "
          f"({CHAR_TIME_57600_CYCLES} cycles)")
    return 0 if worst < CHAR_TIME_57600_CYCLES else 1


if __name__ == "__main__":
    sys.exit(main())
