# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""kavrion's update time against the latency of the link, each way, as a USB adapter under load
(50 ms), a Bluetooth serial link (300 ms) or a socketcand server far away (1000 ms) adds it: the
virtual board paced to the wall clock, with --latency, over serial at 57600 baud and over CAN at
500 kbit/s through slcan. The image is one 512-byte block with its vector table, updated with the
default checksum verify and started. "requests" are the update's own, connecting not counted; each
costs about a round trip, twice the latency, so the time grows with the latency and the number of
requests: serial carries 63 bytes a request, CAN 7. "connect" is the time to reach the bootloader
and settle the line (SYNCH, the round trip measured)."""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "Tests", "system"))
import harness  # noqa: E402

USER_BASE = 0x08002800
LATENCIES = (0, 50, 300, 1000)


def block_image(path):
    """512 bytes from the user area's start: a vector table the layout check takes, the signature
    word left out, a reset handler that branches to itself at the end."""
    handler = USER_BASE + 0x1FE
    data = {USER_BASE + i: (i * 7 + 3) & 0xFF for i in range(512) if not 0xC0 <= i < 0xC4}
    for k, b in enumerate((0x20008000).to_bytes(4, "little") + (handler | 1).to_bytes(4, "little") + b"\xfe\xe7"):
        data[USER_BASE + (k if k < 8 else 0x1FE + k - 8)] = b
    harness.write_hex(path, data)


def update(kavrion, kind, latency, image):
    with harness.Board("--latency", str(latency)) as board:
        link = "serial:" + board.endpoint("serial") if kind == "serial" else "slcan:" + board.endpoint("can-slcan")
        began = time.monotonic()
        out = subprocess.run([kavrion, "flash", image, "--link", link, "--json", "-q"], capture_output=True, text=True,
                             timeout=1800)
        took = time.monotonic() - began
        board.command("quit")
        board.finish(60)
    if out.returncode != 0:
        raise RuntimeError(f"kavrion over {kind} at {latency} ms failed: {out.stderr}")
    result = json.loads(out.stdout)["boards"][0]
    result["total_seconds"] = took
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kavrion", required=True)
    parser.add_argument("--vboard", required=True)
    parser.add_argument("--firmware", required=True)
    args = parser.parse_args()
    harness.ARGS = argparse.Namespace(vboard=args.vboard, firmware=args.firmware)
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "block.hex")
        block_image(image)
        print("== kavrion: a 512-byte update against the link's latency each way, on the virtual board in real time ==")
        print(f"{'link':<7} {'latency':>8} {'total':>8} {'connect':>8} {'update':>8} {'requests':>8} "
              f"{'per request':>11} {'2 x latency':>11}  load")
        for latency in LATENCIES:
            results = {}

            def one(kind):
                results[kind] = update(args.kavrion, kind, latency, image)

            threads = [threading.Thread(target=one, args=(kind,)) for kind in ("serial", "slcan")]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for kind in ("serial", "slcan"):
                r = results[kind]
                print(f"{kind:<7} {latency:>5} ms {r['total_seconds']:7.2f}s {r['connect_seconds']:7.2f}s "
                      f"{r['seconds']:7.2f}s {r['requests']:>8} {r['seconds'] / r['requests'] * 1e3:8.1f} ms "
                      f"{2 * latency:8} ms  {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
