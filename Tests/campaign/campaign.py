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
import itertools
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from types import SimpleNamespace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import checkpoint  # noqa: E402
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
        self.old = signed(old_hex, work)
        self.new = signed(new_hex, work)


def signed(path, work):
    """{address: byte} of the application in path as the board holds it, with its signature word."""
    out = os.path.join(work, os.path.basename(path) + ".signed.hex")
    run = run_kavrion("sign", path, "-o", out)
    if run.returncode != 0:
        raise SystemExit(f"kavrion sign {path}: {run.stderr.strip()}")
    return images.read_hex(out)


def flash_with_reset(board, sock, image, *extra):
    return run_kavrion("flash", image, "-p", board.endpoint("serial"), "--reset", f"vboard:{sock}", "-q", *extra)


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
            return logged_operations(board.lines)


def logged_operations(lines):
    """(kind, offset in flash) of each flash operation in a verbose board's output lines."""
    return [(m.group(1), int(m.group(2), 16) - images.FLASH_BASE) for m in map(FLASH_OP.match, lines) if m]


def cut_points(ops, spread, whole=False):
    """1-based operation numbers to cut at, in the order to cut them: all of them, or (spread = K) K
    spread evenly over each of the erases, the operations of the vector table's block and the rest, each
    group's first and last included (all of a group smaller than K). whole: every erase and every
    operation of the vector table's block, K over the rest only. The rest comes last and in an order
    whose every prefix is itself an even spread, so that a run stopped early still covers it evenly."""
    if spread is None:
        return list(range(1, len(ops) + 1))
    groups = {"erase": [], "boot block": [], "rest": []}
    for n, op in enumerate(ops, 1):
        groups["erase" if op[0] == "page erase" else "boot block" if in_block(op) else "rest"].append(n)
    chosen = {}
    for name, group in groups.items():
        if len(group) <= max(spread, 2) or (whole and name != "rest"):
            chosen[name] = group
        else:
            k = max(spread, 2)
            chosen[name] = sorted({group[round(i * (len(group) - 1) / (k - 1))] for i in range(k)})
    block, rest = chosen["boot block"], spread_order(chosen["rest"])
    by_turns = [n for pair in itertools.zip_longest(block, rest) for n in pair if n is not None]
    return chosen["erase"] + by_turns


def spread_over(points, ops, k):
    """The set of k of points spread evenly over each group, as cut_points spreads over all operations."""
    ordered = sorted(points)
    return {ordered[i - 1] for i in cut_points([ops[n - 1] for n in ordered], k)}


def in_block(op):
    """True for a program in the user area's first write block (vector table, signature word)."""
    offset = op[1] - (images.USER_BASE - images.FLASH_BASE)
    return op[0] == "program" and 0 <= offset < BLOCK


def spread_order(points):
    """points reordered so that each prefix spreads over all of them: the ends, then halves, quarters..."""
    if len(points) <= 2:
        return list(points)
    order, seen, step = [0, len(points) - 1], {0, len(points) - 1}, len(points) - 1
    while len(order) < len(points):
        step = max(step // 2, 1)
        for i in range(0, len(points), step):
            if i not in seen:
                seen.add(i)
                order.append(i)
    return [points[i] for i in order]


def power_up(flash, candidates):
    """Powers the board up on the flash image file it left and lets it run to a program's start; returns
    the outcomes ("corrupt", "brick") and detail lines. A program that starts must be one of the
    candidates ({address: byte}, signed), whole in the flash; one that faults is corrupt too."""
    found, detail = set(), []
    with harness.Board("--fast", "--exit-on-fault", "--stop-after", str(POWER_UP_MS), flash_image=flash,
                       firmware="") as board:
        status = board.finish()
        started = [HANDOVER.search(l) for l in board.lines if HANDOVER.search(l)]
    with open(flash, "rb") as f:
        content = f.read()
    if started:
        handler = int(started[0].group(1), 16)
        whole = [img for img in candidates if images.holds_whole(content, img)
                 and images.reset_handler(img) & ~1 == handler & ~1]
        if not whole:
            found.add("corrupt")
            detail.append(f"a program started at 0x{handler:08X} that is neither image whole")
    if status != 0:
        found.add("corrupt" if started else "brick")
        detail.append(f"power-up ended with status {status}: {board.stderr.strip()}")
    return found, detail


def one_cut(update, n, torn, how="real", recover=True):
    """Cut at operation n; returns the set of outcomes ("brick", "corrupt", "failed") and a detail line.
    how: "real" cuts the running update; "checkpoint" starts from the flash the cut would leave, worked
    out from the uncut run's log; "compared" cuts for real and compares the flash with that.
    recover: the next kavrion flash must end with the new program; without, the bootloader must answer."""
    found, detail = set(), []
    with tempfile.TemporaryDirectory() as d:
        flash = os.path.join(d, "flash.bin")
        sock = os.path.join(d, "control")
        if how == "checkpoint":
            with open(flash, "wb") as f:
                f.write(checkpoint.after_cut(update.before, update.ops, update.new, n, torn))
        else:
            cut = ["--power-cut-after-flash-ops", str(n)] + (["--torn"] if torn else [])
            log = ["-v"] if how == "compared" else []
            with harness.Board("--fast", *log, "--preload", update.old_hex, "--control", sock, *cut,
                               flash_image=flash) as board:
                run = flash_with_reset(board, sock, update.new_hex)
                if board.proc.poll() is None and run.returncode == 0:
                    board.command("quit")
                status = board.finish()
                if status != POWER_CUT_STATUS:
                    return {"no cut"}, f"the board ended with status {status}: {board.stderr.strip()}"
                course = logged_operations(board.lines)
        if how == "compared" and course != update.ops[:n]:
            # The host took another way this time (a retry, a new connection): there is no checkpoint
            # to hold the cut against, the cut itself counts as any other.
            at = next((i for i, (a, b) in enumerate(zip(course, update.ops)) if a != b), min(len(course), n))
            found.add("other course")
            detail.append(f"the update's operations part from the logged ones at operation {at + 1}")
        elif how == "compared":
            with open(flash, "rb") as f:
                content = f.read()
            differs = checkpoint.cut_matches(content, update.before, update.ops, update.new, n, torn)
            if differs:
                found.add("checkpoint differs")
                detail.append(differs)

        started, why = power_up(flash, (update.old, update.new))
        found |= started
        detail += why
        if not recover:
            # Only whether the bootloader answers, through the same reset and entry window. A second
            # try after no answer: on a loaded machine the board may miss one of the host's time-outs.
            with harness.Board("--fast", "--control", sock, flash_image=flash, firmware="") as board:
                for _ in range(2):
                    run = run_kavrion("info", "-p", board.endpoint("serial"), "--reset", f"vboard:{sock}", "-q")
                    if run.returncode != 2:
                        break
                board.command("quit")
                board.finish()
            if run.returncode != 0:
                found.add("brick")
                detail.append(f"kavrion info: status {run.returncode}: {run.stderr.strip()[-300:]}")
            return found, "; ".join(detail)

        # The host's own verify is left out: the flash is compared with the new image byte for byte below.
        with harness.Board("--fast", "--control", sock, flash_image=flash, firmware="") as board:
            run = flash_with_reset(board, sock, update.new_hex, "--verify", "none")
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
    parser.add_argument("--real-spread", type=int, metavar="J",
                        help="the full-area update: J cut points spread over each group cut for real and compared with "
                             "their checkpoints, the others from checkpoints")
    parser.add_argument("--recover-spread", type=int, metavar="R",
                        help="the full-area update's recovery (a whole update) at R cut points spread over each group; "
                             "at the others only whether the bootloader answers")
    parser.add_argument("--whole-groups", action="store_true",
                        help="with a spread: every erase and every operation of the vector table's block, K over the rest")
    parser.add_argument("--updates", default="sample,full-area")
    parser.add_argument("--results", metavar="FILE", help="one JSON line per cut as it ends, for a run stopped early")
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
        jobs, rows, ops_of = [], [], {}
        for name in args.updates.split(","):
            update = updates[name]
            ops = ops_of[name] = operations(update)
            spread = args.full_area_spread if name == "full-area" and args.full_area_spread is not None else args.spread
            points = cut_points(ops, spread, args.whole_groups)
            how, recovered = {}, set(points)
            if name == "full-area" and args.real_spread is not None:
                update.ops, update.before = ops, checkpoint.before_update(update.old_hex)
                real = spread_over(points, ops, args.real_spread)
                # Up to the last erase a program may write what the update erases again (the
                # signature zeroed before its page goes), not the new image: those cuts are all real.
                last_erase = max(n for n, op in enumerate(ops, 1) if op[0] == "page erase")
                how = {n: ("compared" if n in real else "checkpoint") if n > last_erase else "real" for n in points}
            if name == "full-area" and args.recover_spread is not None:
                recovered = spread_over(points, ops, args.recover_spread)
            for torn in (False, True):
                rows.append((name, torn, len(ops), points, how, recovered))
            jobs += [(update, n, torn, how.get(n, "real"), n in recovered) for n in points for torn in (False, True)]
        begin = time.monotonic()
        results = {}
        log = open(args.results, "a", encoding="utf-8") if args.results else None
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = {pool.submit(one_cut, *job): job for job in jobs}
            for i, future in enumerate(concurrent.futures.as_completed(futures), 1):
                update, n, torn, how, recover = futures[future]
                try:
                    found, detail = future.result()
                except Exception as e:  # noqa: BLE001 - one cut's trouble must not end the run
                    found, detail = {"error"}, f"the campaign failed at this cut: {type(e).__name__}: {e}"
                results[(update.name, torn, n)] = found
                if log:
                    log.write(json.dumps({"update": update.name, "cut": "torn" if torn else "plain", "operation": n,
                                          "kind": ops_of[update.name][n - 1][0], "how": how, "recovery": recover, "found": sorted(found),
                                          "detail": detail, "at": round(time.monotonic() - begin, 1)}) + "\n")
                    log.flush()
                if found:
                    print(f"{update.name} {'torn' if torn else 'plain'} cut at operation {n}: "
                          f"{', '.join(sorted(found))}: {detail}", flush=True)
                if i % 50 == 0:
                    print(f"{i} of {len(jobs)} cuts done", file=sys.stderr, flush=True)
        took = time.monotonic() - begin

    print(f"\n{'update':<10} {'cut':<6} {'operations':>10} {'cut points':>10} {'bricks':>7} {'corrupt starts':>15} "
          f"{'failed recoveries':>18}")
    bad = 0
    for name, torn, total, points, how, recovered in rows:
        counts = [sum(1 for n in points if what in results[(name, torn, n)]) for what in ("brick", "corrupt", "failed")]
        nocut = sum(1 for n in points if "no cut" in results[(name, torn, n)])
        differ = sum(1 for n in points if "checkpoint differs" in results[(name, torn, n)])
        other = sum(1 for n in points if "other course" in results[(name, torn, n)])
        errors = sum(1 for n in points if "error" in results[(name, torn, n)])
        bad += sum(counts) + nocut + differ + errors
        notes = [f"{nocut} cut points never reached"] if nocut else []
        if errors:
            notes.append(f"{errors} cuts the campaign itself failed at")
        if len(recovered) < len(points):
            notes.append(f"a whole recovery after {len(recovered)}, at the others whether the bootloader answers")
        if how:
            notes.append(f"{sum(1 for h in how.values() if h == 'checkpoint')} from checkpoints, "
                         f"{sum(1 for h in how.values() if h == 'compared')} cut and compared with theirs: {differ} differ"
                         + (f", {other} took another course" if other else ""))
        print(f"{name:<10} {'torn' if torn else 'plain':<6} {total:>10} {len(points):>10} {counts[0]:>7} {counts[1]:>15} "
              f"{counts[2]:>18}" + (f"  ({'; '.join(notes)})" if notes else ""))
    print(f"{len(jobs)} cuts in {took:.0f} s on {args.jobs} workers")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
