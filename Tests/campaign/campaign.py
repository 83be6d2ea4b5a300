#!/usr/bin/python3
"""The power-cut campaign: kavrion flash updates the real bootloader on the virtual board, and the
power is cut at one flash operation after another, plainly and torn. After each cut the board powers
up on the flash it left and is flashed again; the run counts
  bricks             the bootloader does not answer the next kavrion flash,
  corrupt starts     a program starts that is neither the old nor the new one whole,
  failed recoveries  the next kavrion flash does not end with the new program running.
Exit status 1 when any of them is not zero."""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import time
from types import SimpleNamespace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import harness  # noqa: E402
import images  # noqa: E402

POWER_CUT_STATUS = 6
HANDOVER = re.compile(r"user program started at [\d.]+ ms, reset handler 0x([0-9A-F]{8})$")
FLASH_OP = re.compile(r"^flash (page erase|program) 0x([0-9A-F]{8})")
BLOCK = 512  # the bootloader's write block; the user area's first one (vector table, signature) comes last
# Virtual time for a powered-up board to pass its entry window and start a program.
POWER_UP_MS = 1500


def run_kavrion(*args, timeout=600):
    return subprocess.run([harness.ARGS.kavrion, *map(str, args)], capture_output=True, text=True, timeout=timeout)


class Update:
    """One update: old application on the board, new one flashed; both as HEX and as signed bytes."""

    def __init__(self, name, old_hex, new_hex, work):
        self.name, self.old_hex, self.new_hex = name, old_hex, new_hex
        self.old = self._signed(old_hex, work)
        self.new = self._signed(new_hex, work)

    @staticmethod
    def _signed(path, work):
        out = os.path.join(work, os.path.basename(path) + ".signed.hex")
        run = run_kavrion("sign", path, "-o", out)
        if run.returncode != 0:
            raise SystemExit(f"kavrion sign {path}: {run.stderr.strip()}")
        return images.read_hex(out)


def flash_with_reset(board, sock, image):
    return run_kavrion("flash", image, "-p", board.endpoint("serial"), "--reset", f"vboard:{sock}", "-q")


def operations(update):
    """The flash operations of the whole update, in order: (kind, address), from the board's log."""
    with tempfile.TemporaryDirectory() as d:
        sock = os.path.join(d, "control")
        with harness.Board("--fast", "-v", "--preload", update.old_hex, "--control", sock) as board:
            run = flash_with_reset(board, sock, update.new_hex)
            if run.returncode != 0:
                raise SystemExit(f"{update.name}: the update without a cut fails: {run.stderr.strip()}")
            board.command("quit")
            board.finish()
            ops = []
            for line in board.lines:
                m = FLASH_OP.match(line)
                if m:
                    ops.append((m.group(1), int(m.group(2), 16)))
            return ops


def cut_points(ops, spread):
    """1-based operation numbers to cut at: all of them, or (spread = K) K spread evenly over each of the
    erases, the operations of the vector table's block and the rest, each group's first and last
    included (all of a group smaller than K)."""
    if spread is None:
        return list(range(1, len(ops) + 1))
    groups = {"erase": [], "boot block": [], "rest": []}
    for n, (kind, addr) in enumerate(ops, 1):
        offset = addr % 0x08000000 - images.USER_BASE % 0x08000000  # the log's flash base may be doubled
        groups["erase" if kind == "page erase" else "boot block" if 0 <= offset < BLOCK else "rest"].append(n)
    chosen = set()
    for group in groups.values():
        if len(group) <= max(spread, 2):
            chosen.update(group)
        elif group:
            chosen.update(group[round(i * (len(group) - 1) / max(spread - 1, 1))] for i in range(max(spread, 2)))
    return sorted(chosen)


def one_cut(update, n, torn):
    """Cut at operation n; returns the set of outcomes ("brick", "corrupt", "failed") and a detail line."""
    found, detail = set(), []
    with tempfile.TemporaryDirectory() as d:
        flash = os.path.join(d, "flash.bin")
        sock = os.path.join(d, "control")
        cut = ["--power-cut-after-flash-ops", str(n)] + (["--torn"] if torn else [])
        with harness.Board("--fast", "--preload", update.old_hex, "--control", sock, *cut, flash_image=flash) as board:
            run = flash_with_reset(board, sock, update.new_hex)
            if board.proc.poll() is None and run.returncode == 0:
                board.command("quit")
            status = board.finish()
            if status != POWER_CUT_STATUS:
                return {"no cut"}, f"the board ended with status {status}: {board.stderr.strip()}"

        with harness.Board("--fast", "--exit-on-fault", "--stop-after", str(POWER_UP_MS), flash_image=flash,
                           firmware="") as board:
            status = board.finish()
            started = [HANDOVER.search(l) for l in board.lines if HANDOVER.search(l)]
        with open(flash, "rb") as f:
            content = f.read()
        if started:
            handler = int(started[0].group(1), 16)
            whole = [img for img in (update.old, update.new) if images.holds_whole(content, img)
                     and images.reset_handler(img) & ~1 == handler & ~1]
            if not whole:
                found.add("corrupt")
                detail.append(f"a program started at 0x{handler:08X} that is neither image whole")
        if status != 0:
            found.add("corrupt" if started else "brick")
            detail.append(f"power-up ended with status {status}: {board.stderr.strip()}")

        with harness.Board("--fast", "--control", sock, flash_image=flash, firmware="") as board:
            run = flash_with_reset(board, sock, update.new_hex)
            if run.returncode == 2 and "no answer" in run.stderr:
                found.add("brick")
            ok = run.returncode == 0
            if ok:
                try:
                    m, _ = board.wait_for(HANDOVER.pattern, timeout=30)
                    ok = int(m.group(1), 16) & ~1 == images.reset_handler(update.new) & ~1
                except AssertionError:
                    ok = False
            board.command("quit")
            board.finish()
        with open(flash, "rb") as f:
            ok = ok and images.holds_whole(f.read(), update.new)
        if not ok:
            found.add("failed")
            detail.append(f"recovery: kavrion status {run.returncode}: {run.stderr.strip()[-300:]}")
    return found, "; ".join(detail)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vboard", required=True)
    parser.add_argument("--kavrion", required=True)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--app", required=True, help="the sample application, Intel HEX")
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("CAMPAIGN_JOBS") or os.cpu_count()))
    parser.add_argument("--spread", type=int, metavar="K",
                        help="a sample: K cut points spread over each of the erases, the vector table's block and the rest")
    parser.add_argument("--full-area-spread", type=int, metavar="K",
                        help="the same for the full-area update only (it has some 127,000 operations)")
    parser.add_argument("--updates", default="sample,full-area")
    args = parser.parse_args()
    harness.ARGS = SimpleNamespace(vboard=args.vboard, firmware=args.firmware, kavrion=args.kavrion)

    with tempfile.TemporaryDirectory() as work:
        sample = images.read_hex(args.app)
        filler_hex = os.path.join(work, "kavrion-app-filler.hex")
        images.write_hex(filler_hex, images.filler_from(sample))
        # The sample over the filler leaves most of the filler in place; the filler over the sample
        # rewrites the whole user area.
        updates = {"sample": Update("sample", filler_hex, args.app, work),
                   "full-area": Update("full-area", args.app, filler_hex, work)}
        jobs, rows = [], []
        for name in args.updates.split(","):
            update = updates[name]
            ops = operations(update)
            spread = args.full_area_spread if name == "full-area" and args.full_area_spread is not None else args.spread
            points = cut_points(ops, spread)
            for torn in (False, True):
                rows.append((name, torn, len(ops), points))
                jobs += [(update, n, torn) for n in points]
        begin = time.monotonic()
        results = {}
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = {pool.submit(one_cut, *job): job for job in jobs}
            for i, future in enumerate(concurrent.futures.as_completed(futures), 1):
                update, n, torn = futures[future]
                found, detail = future.result()
                results[(update.name, torn, n)] = found
                if found:
                    print(f"{update.name} {'torn' if torn else 'plain'} cut at operation {n}: "
                          f"{', '.join(sorted(found))}: {detail}", flush=True)
                if i % 50 == 0:
                    print(f"{i} of {len(jobs)} cuts done", file=sys.stderr, flush=True)
        took = time.monotonic() - begin

    print(f"\n{'update':<10} {'cut':<6} {'operations':>10} {'cut points':>10} {'bricks':>7} {'corrupt starts':>15} "
          f"{'failed recoveries':>18}")
    bad = 0
    for name, torn, total, points in rows:
        counts = [sum(1 for n in points if what in results[(name, torn, n)]) for what in ("brick", "corrupt", "failed")]
        nocut = sum(1 for n in points if "no cut" in results[(name, torn, n)])
        bad += sum(counts) + nocut
        print(f"{name:<10} {'torn' if torn else 'plain':<6} {total:>10} {len(points):>10} {counts[0]:>7} {counts[1]:>15} "
              f"{counts[2]:>18}" + (f"  ({nocut} cut points never reached)" if nocut else ""))
    print(f"{len(jobs)} cuts in {took:.0f} s on {args.jobs} workers")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
