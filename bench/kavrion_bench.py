# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""kavrion's throughput against the line bound: a full-area update (0x3D800 bytes, none of them 0xFF,
so nothing is skipped) on the virtual board paced to the wall clock, over serial at 57600 baud and
over CAN at 500 kbit/s through slcan and socketcand. The bound is the line time of every request
and answer frame (serial: 10 bits a character; CAN: the frame's bits with its stuff bits and the
intermission) plus the chip's page erase and programming times; the ratio is bound / measured time.
Goals: 0.95 over serial, 0.9 over CAN. "host" is the tool's own time between an answer and its next
request. The board's --stats tell the virtual time it waited for the host (from the end of an
answer to the next request, the kernel's delivery both ways included): "own" is the rest of the
update, the bootloader's own time (line, flash, its processing), and "x own" the update against it
(goal for CAN: within 1.25x). The machine's load average is printed beside the figures, since
every round trip goes through its scheduler."""

import argparse
import json
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "Tests", "system"))
import harness  # noqa: E402

USER_BASE, USER_SIZE = 0x08002800, 0x3D800
SIGNATURE = USER_BASE + 0xC0
GOALS = {"serial": 0.95, "slcan": 0.9, "socketcand": 0.9}
OWN_GOAL = 1.25


def full_area_image(path):
    rng = random.Random(12)
    data = {}
    for i in range(USER_SIZE):
        if SIGNATURE <= USER_BASE + i < SIGNATURE + 4:
            continue  # the bootloader's word
        data[USER_BASE + i] = rng.randrange(0, 0xFF)  # never 0xFF: every byte goes over the line
    # A vector table the layout check accepts: the stack at the top of SRAM, the reset handler in the area.
    for k, b in enumerate((0x20008000).to_bytes(4, "little") + (0x08002901).to_bytes(4, "little")):
        data[USER_BASE + k] = b
    harness.write_hex(path, data)


def run(kavrion, vboard, firmware, kind, image):
    extra = ["--can-socketcand", "0"] if kind == "socketcand" else []
    harness.ARGS = argparse.Namespace(vboard=vboard, firmware=firmware)
    with harness.Board("--stats", *extra) as board:
        link = {"serial": lambda: "serial:" + board.endpoint("serial"),
                "slcan": lambda: "slcan:" + board.endpoint("can-slcan"),
                "socketcand": lambda: "socketcand:" + board.endpoint("can-socketcand")}[kind]()
        out = subprocess.run([kavrion, "flash", image, "--link", link, "--no-start", "--json", "-q"],
                             capture_output=True, text=True, timeout=1200)
        board.command("quit")
        board.finish(60)
    if out.returncode != 0:
        raise RuntimeError(f"kavrion over {kind} failed: {out.stderr}")
    result = json.loads(out.stdout)["boards"][0]
    for line in board.lines:
        m = re.match(r"stats: waiting for hosts: serial ([\d.]+) ms, CAN ([\d.]+) ms", line)
        if m:
            result["host_wait_seconds"] = float(m.group(1 if kind == "serial" else 2)) / 1e3
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kavrion", required=True)
    parser.add_argument("--vboard", required=True)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--links", default="serial,slcan,socketcand")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "full-area.hex")
        full_area_image(image)
        print("== kavrion: full-area update (0x3D800 bytes) on the virtual board in real time ==")
        print(f"{'link':<11} {'time':>8} {'bound':>8} {'line':>8} {'flash':>7} {'host':>6} {'B/s':>6} {'ratio':>6}  goal"
              f"          {'wait':>6} {'own':>7} {'x own':>5}  load")
        for kind in args.links.split(","):
            r = run(args.kavrion, args.vboard, args.firmware, kind, image)
            goal = GOALS[kind]
            verdict = "met" if r["efficiency"] >= goal else "NOT met"
            own = r["seconds"] - r["host_wait_seconds"]
            own_verdict = "" if kind == "serial" else f" ({OWN_GOAL} {'met' if r['seconds'] <= OWN_GOAL * own else 'NOT met'})"
            print(f"{kind:<11} {r['seconds']:7.2f}s {r['bound_seconds']:7.2f}s {r['line_seconds']:7.2f}s "
                  f"{r['flash_seconds']:6.2f}s {r['host_seconds']:5.2f}s {r['bytes_per_second']:6.0f} {r['efficiency']:6.3f}  "
                  f"{goal} {verdict:<7}  {r['host_wait_seconds']:5.2f}s {own:6.2f}s {r['seconds'] / own:5.2f}{own_verdict}  "
                  f"{os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
