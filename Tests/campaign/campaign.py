#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The power-cut campaign: kavrion flash updates the real bootloader on the virtual board, and the
power is cut at one flash operation after another, plainly and torn. Besides the updates of a whole
image, a host updates one page of the application (erase, program, end of the sequence) and kavrion
erase takes one page away. After each cut the board powers up on the flash it left and is flashed
again; the run counts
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
import classes  # noqa: E402
import harness  # noqa: E402
import images  # noqa: E402

POWER_CUT_STATUS = 6
HANDOVER = re.compile(r"user program started at [\d.]+ ms, reset handler 0x([0-9A-F]{8})$")
FLASH_OP = re.compile(r"^flash (page erase|program) 0x([0-9A-F]{8})")
BLOCK = 512  # the bootloader's write block; the user area's first one (vector table, signature) comes last
# Virtual time for a powered-up board to pass its entry window and start a program.
POWER_UP_MS = 1500
# Of each class of flash states, at most this many others than the one that decided it are run again.
CHECKS_PER_CLASS = 10


def run_kavrion(*args, timeout=600):
    return subprocess.run([harness.ARGS.kavrion, *map(str, args)], capture_output=True, text=True, timeout=timeout)


class Update:
    """One update: old application on the board, new one flashed; both as HEX and as signed bytes.
    host(board, sock) makes the update and returns 0 when it went through (kavrion flash of new_hex
    by default); board_args hold the old application resident for a host that does not reset it."""

    def __init__(self, name, old_hex, new_hex, work, host=None, board_args=()):
        self.name, self.old_hex, self.new_hex = name, old_hex, new_hex
        self.old = signed(old_hex, work)
        self.new = signed(new_hex, work)
        self.host = host or (lambda board, sock: flash_with_reset(board, sock, new_hex).returncode)
        self.board_args = list(board_args)


# The page of the application the partial update and the lone erase take: past the sample's code,
# which the filler up to APP_END jumps on to.
PART = 0x08003000
PAGE = 2048
APP_END = 0x08008000


def partial_host(new):
    """A host that updates PART alone over XCP, as another tool than kavrion may: erase, program, end."""
    def run(board, sock):
        ok = bytes([0xFF])
        try:
            host = harness.SerialHost(board.endpoint("serial"))
        except (OSError, AssertionError):
            return 1
        try:
            if host.connect()[0] != 0xFF:
                return 1
            for request, timeout in (([0xF6, 0, 0, 0, *PART.to_bytes(4, "little")], 2),
                                     ([0xD1, 0, 0, 0, *PAGE.to_bytes(4, "little")], 5)):
                if host.request(request, timeout) != ok:
                    return 1
            harness.program_bytes(host, new, [a for a in sorted(new) if PART <= a < PART + PAGE])
            return 0 if host.request([0xD0, 0], timeout=5) == ok else 1
        except (AssertionError, OSError, TypeError, IndexError, harness.serial.SerialException):
            return 1  # the board went away
        finally:
            host.close()
    return run


def erase_host(board, sock):
    """kavrion erase of PART alone."""
    return run_kavrion("erase", hex(PART), "1", "-p", board.endpoint("serial"), "-q").returncode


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
        with harness.Board("--fast", "-v", "--preload", update.old_hex, "--control", sock, *update.board_args) as board:
            if update.host(board, sock) != 0:
                raise SystemExit(f"{update.name}: the update without a cut fails")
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


def power_up_run(flash, record=None):
    """Powers the board up on the flash image file it left and lets it run for POWER_UP_MS: (exit
    status, reset handler of the program that started or None, standard error). record: the file for
    what the run took from the flash (classes.read_record)."""
    extra = ["--record-flash-reads", record] if record else []
    with harness.Board("--fast", "--exit-on-fault", "--stop-after", str(POWER_UP_MS), *extra, flash_image=flash,
                       firmware="") as board:
        status = board.finish()
        started = [HANDOVER.search(l) for l in board.lines if HANDOVER.search(l)]
    return status, int(started[0].group(1), 16) if started else None, board.stderr.strip()


def whole_handlers(content, candidates):
    """The reset handlers of the candidates ({address: byte}, signed) the flash holds whole."""
    return frozenset(images.reset_handler(img) & ~1 for img in candidates if images.holds_whole(content, img))


def power_up_verdict(run, whole):
    """The outcomes ("corrupt", "brick") and detail lines of a power-up run (power_up_run) on a flash
    that holds whole the programs whose reset handlers are in whole. A program that starts must be one
    of them; one that faults is corrupt too."""
    status, handler, stderr = run
    found, detail = set(), []
    if handler is not None and handler & ~1 not in whole:
        found.add("corrupt")
        detail.append(f"a program started at 0x{handler:08X} that is neither image whole")
    if status != 0:
        found.add("corrupt" if handler is not None else "brick")
        detail.append(f"power-up ended with status {status}: {stderr}")
    return found, detail


def power_up(flash, candidates):
    with open(flash, "rb") as f:
        content = f.read()
    return power_up_verdict(power_up_run(flash), whole_handlers(content, candidates))


def recover(flash, update, record=None):
    """The recovery from the flash image file a cut left: kavrion flash of the new image must end with
    it running and whole in the flash. Returns its outcomes ("brick", "failed") and detail lines."""
    found, detail = set(), []
    sock = flash + ".control"
    extra = ["--record-flash-reads", record] if record else []
    # The host's own verify is left out: the flash is compared with the new image byte for byte below.
    with harness.Board("--fast", "--control", sock, *extra, flash_image=flash, firmware="") as board:
        run = flash_with_reset(board, sock, update.new_hex, "--verify", "none")
        if run.returncode == 2 and "no answer" in run.stderr:
            found.add("brick")
        ok = run.returncode == 0
        if ok:
            # The old program may have started before the host's reset: the new one starts after the
            # last reset.
            resets = [i for i, line in enumerate(board.lines) if line.startswith("reset (")]
            try:
                m, _ = board.wait_for(HANDOVER.pattern, timeout=30, after=resets[-1] if resets else 0)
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
    return found, detail


def one_cut(update, n, torn, how="real", recover_after=True):
    """Cut at operation n; returns the set of outcomes ("brick", "corrupt", "failed", "no cut", "other
    course", "checkpoint differs"), a detail line and the flash the cut left. how: "real" checks it
    here: the board powers up on it, then the next kavrion flash must end with the new program;
    "compared" (the classes decide the rest) holds the flash against its checkpoint, worked out from
    the uncut run's log; "kept" (the same, before the last erase, with no checkpoint) only cuts."""
    found, detail = set(), []
    with tempfile.TemporaryDirectory() as d:
        flash = os.path.join(d, "flash.bin")
        sock = os.path.join(d, "control")
        cut = ["--power-cut-after-flash-ops", str(n)] + (["--torn"] if torn else [])
        log = ["-v"] if how == "compared" else []
        with harness.Board("--fast", *log, "--preload", update.old_hex, "--control", sock, *cut,
                           *update.board_args, flash_image=flash) as board:
            went_through = update.host(board, sock) == 0
            if board.proc.poll() is None and went_through:
                board.command("quit")
            status = board.finish()
            if status != POWER_CUT_STATUS:
                return {"no cut"}, f"the board ended with status {status}: {board.stderr.strip()}", None
            course = logged_operations(board.lines)
        with open(flash, "rb") as f:
            content = f.read()
        if how == "compared" and course != update.ops[:n]:
            # The host took another way this time (a retry, a new connection): there is no checkpoint
            # to hold the cut against, the cut itself counts as any other.
            at = next((i for i, (a, b) in enumerate(zip(course, update.ops)) if a != b), min(len(course), n))
            found.add("other course")
            detail.append(f"the update's operations part from the logged ones at operation {at + 1}")
        elif how == "compared":
            differs = checkpoint.cut_matches(content, update.before, update.ops, update.new, n, torn)
            if differs:
                found.add("checkpoint differs")
                detail.append(differs)
        if how == "real":
            started, why = power_up(flash, (update.old, update.new))
            found |= started
            detail += why
            recovered, why = recover(flash, update)
            found |= recovered
            detail += why
    return found, "; ".join(detail), content


def class_run(kind, update):
    """One real run for classes.decide on a flash state: (what it took, outcome). A power-up's outcome
    is power_up_run's; a recovery's its outcomes and detail. The pages a recovery never erased end as
    the state left them, so they count as taken too."""
    def run(state):
        try:
            return real_run(state)
        except Exception as e:  # noqa: BLE001 - a class of its own, counted as the campaign's failure
            return [(0, len(state))], ("error", f"the campaign failed at this run: {type(e).__name__}: {e}")

    def real_run(state):
        with tempfile.TemporaryDirectory() as d:
            flash, record = os.path.join(d, "flash.bin"), os.path.join(d, "reads.txt")
            with open(flash, "wb") as f:
                f.write(state)
            if kind == "power-up":
                outcome = power_up_run(flash, record)
                return classes.read_record(record, images.FLASH_BASE)[0], outcome
            found, detail = recover(flash, update, record)
            taken, erased = classes.read_record(record, images.FLASH_BASE)
            user = range(images.USER_BASE - images.FLASH_BASE, images.USER_END - images.FLASH_BASE, checkpoint.PAGE)
            kept = [(p, p + checkpoint.PAGE) for p in user if not any(a <= p < b for a, b in erased)]
            return classes.merged(taken + kept), (frozenset(found), "; ".join(detail))
    return run


def by_classes(update, points, real_spread, pool, say, log):
    """The full-area update at every one of points (1-based operations), plain and torn, decided by
    classes (classes.py). Every cut up to the update's last erase is cut for real, and real_spread of
    each group after it are cut for real and held against their checkpoints; the flash each real cut
    left and each checkpoint is a state. Every state gets a power-up and a whole recovery, each decided
    by the class it falls in; up to CHECKS_PER_CLASS other states of each class, spread over it, are
    run again for real and must come out the same. Returns ({(torn, n): outcomes}, notes on how)."""
    ops = update.ops
    last_erase = max(n for n, op in enumerate(ops, 1) if op[0] == "page erase")
    later = sorted(n for n in points if n > last_erase)
    compared = spread_over(later, ops, real_spread) if later else set()
    real = [n for n in points if n <= last_erase] + sorted(compared)
    results = {(torn, n): set() for n in points for torn in (False, True)}

    def note(torn, n, found, detail):
        results[(torn, n)] |= found
        if found and detail:
            print(f"{update.name} {'torn' if torn else 'plain'} cut at operation {n}: {', '.join(sorted(found))}: "
                  f"{detail}", flush=True)
        if log:
            log.write(json.dumps({"update": update.name, "cut": "torn" if torn else "plain", "operation": n,
                                  "found": sorted(found), "detail": detail}) + "\n")
            log.flush()

    def cut(job):
        n, torn = job
        try:
            return job, one_cut(update, n, torn, "compared" if n > last_erase else "kept")
        except Exception as e:  # noqa: BLE001 - one cut's trouble must not end the run
            return job, ({"error"}, f"the campaign failed at this cut: {type(e).__name__}: {e}", None)

    say(f"{update.name}: {2 * len(real)} real cuts")
    real_states = {}
    for (n, torn), (found, detail, content) in pool.map(cut, [(n, torn) for n in real for torn in (False, True)]):
        note(torn, n, found, detail)
        if content is not None:
            real_states[("real", n, torn)] = content
    candidates = (update.old, update.new)
    wholes = {sid: whole_handlers(c, candidates) for sid, c in real_states.items()}
    chosen, handler = set(later), [images.reset_handler(c) & ~1 for c in candidates]

    def states():
        # The checkpoints first: the first class's run, whose bytes group the next round, is then one
        # of the many alike (the vector table's block erased), not one that started the old program.
        for n, torn, state, whole in checkpoint.walk(update.before, ops, update.new, last_erase + 1, candidates):
            if n in chosen:
                sid = ("checkpoint", n, torn)
                if sid not in wholes:
                    wholes[sid] = frozenset(handler[i] for i in whole)
                yield sid, state
        yield from real_states.items()

    # The checkpoints the real cuts were held against are the ones walked here.
    for sid, state in states():
        if sid[0] == "checkpoint" and sid[1] in compared and bytes(state) != checkpoint.after_cut(
                update.before, ops, update.new, sid[1], sid[2]):
            raise SystemExit(f"{update.name}: the walk and the checkpoint part at operation {sid[1]}")

    notes = [f"{len(real_states)} states cut for real, {sum(1 for s in wholes if s[0] == 'checkpoint')} "
             f"from checkpoints"]
    for kind in ("power-up", "recovery"):
        run = class_run(kind, update)
        decided, ran, found_classes = classes.decide(states, run, pool, lambda m: say(f"{kind}: {m}"))

        def verdict(sid, outcome):
            if outcome[0] == "error":
                return {"error"}, [outcome[1]]
            return power_up_verdict(outcome, wholes[sid]) if kind == "power-up" else (set(outcome[0]), [outcome[1]])

        for sid, (number, outcome) in decided.items():
            found, detail = verdict(sid, outcome)
            note(sid[2], sid[1], found, "; ".join(detail))
        # Other states of each class, spread over it and run for real, must come out as its class did.
        members = {}
        for sid, (number, _) in decided.items():
            if sid != ran[number]:
                members.setdefault(number, []).append(sid)
        picked = set()
        for m in members.values():
            k = min(CHECKS_PER_CLASS, len(m))
            picked |= {m[round(i * (len(m) - 1) / max(k - 1, 1))] for i in range(k)}
        again = {sid: bytes(state) for sid, state in states() if sid in picked}
        say(f"{kind}: {found_classes.count} classes; {len(again)} states of {len(members)} of them run again")
        differ = 0
        for sid, (ranges, outcome) in zip(again, pool.map(run, again.values())):
            number, expected = decided[sid]
            same = outcome[:2] == expected[:2] if kind == "power-up" else outcome[0] == expected[0]
            if kind == "power-up":
                same = same and tuple(ranges) == found_classes.ranges[number]
            found, detail = verdict(sid, outcome)
            if not same:
                differ += 1
                found.add("class differs")
                detail.append(f"{kind} ran otherwise than class {number} (state {ran[number]})")
            note(sid[2], sid[1], found, "; ".join(detail))
        notes.append(f"{kind} by {found_classes.count} classes, {len(again)} of their states run again: {differ} differ")
    return results, notes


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
                        help="the same for the full-area update only (it has some 126,000 operations)")
    parser.add_argument("--real-spread", type=int, metavar="J",
                        help="the full-area update by classes of flash states: every cut up to its last erase and J "
                             "cut points spread over each group after it cut for real (those held against their "
                             "checkpoints), the others from checkpoints; each class's power-up and recovery run for real")
    parser.add_argument("--whole-groups", action="store_true",
                        help="with a spread: every erase and every operation of the vector table's block, K over the rest")
    parser.add_argument("--updates", default="sample,full-area,partial,lone-erase")
    parser.add_argument("--results", metavar="FILE", help="one JSON line per cut as it ends, for a run stopped early")
    args = parser.parse_args()
    harness.ARGS = SimpleNamespace(vboard=args.vboard, firmware=args.firmware, kavrion=args.kavrion)

    with tempfile.TemporaryDirectory() as work, concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        sample = images.read_hex(args.app)
        filler_hex = os.path.join(work, "kavrion-app-filler.hex")
        images.write_hex(filler_hex, images.filler_from(sample))
        # The sample over the filler leaves most of the filler in place; the filler over the sample
        # rewrites the whole user area.
        # The partial update and the lone erase work on an application that fills the first pages;
        # the lone erase's new image is the old one, the one it must never start part erased.
        held = images.filler_from(sample, APP_END)
        held_hex, part_hex = os.path.join(work, "kavrion-app-held.hex"), os.path.join(work, "kavrion-app-part.hex")
        images.write_hex(held_hex, held)
        part = {a: v ^ 0x5A if PART <= a < PART + PAGE else v for a, v in held.items()}
        images.write_hex(part_hex, part)
        resident = ("--button", "pressed")
        updates = {"sample": Update("sample", filler_hex, args.app, work),
                   "full-area": Update("full-area", args.app, filler_hex, work),
                   "partial": Update("partial", held_hex, part_hex, work, partial_host(part), resident),
                   "lone-erase": Update("lone-erase", held_hex, held_hex, work, erase_host, resident)}
        log = open(args.results, "a", encoding="utf-8") if args.results else None
        begin = time.monotonic()
        jobs, rows, results, by_class = [], [], {}, []
        for name in args.updates.split(","):
            update = updates[name]
            update.ops = operations(update)
            spread = args.full_area_spread if name == "full-area" and args.full_area_spread is not None else args.spread
            points = cut_points(update.ops, spread, args.whole_groups)
            if name == "full-area" and args.real_spread is not None:
                by_class.append((update, points))
            else:
                jobs += [(update, n, torn) for n in points for torn in (False, True)]
            rows += [[name, torn, len(update.ops), points, []] for torn in (False, True)]
        # The other updates' cuts are queued first; the classes' runs queue behind them.
        futures = {pool.submit(one_cut, *job): job for job in jobs}
        for update, points in by_class:
            update.before = checkpoint.before_update(update.old_hex)
            found, notes = by_classes(update, points, args.real_spread, pool,
                                      lambda m: print(m, file=sys.stderr, flush=True), log)
            results.update({(update.name, torn, n): f for (torn, n), f in found.items()})
            for row in rows:
                if row[0] == update.name:
                    row[4] = notes
        for i, future in enumerate(concurrent.futures.as_completed(futures), 1):
            update, n, torn = futures[future]
            try:
                found, detail, _ = future.result()
            except Exception as e:  # noqa: BLE001 - one cut's trouble must not end the run
                found, detail = {"error"}, f"the campaign failed at this cut: {type(e).__name__}: {e}"
            results[(update.name, torn, n)] = found
            if log:
                log.write(json.dumps({"update": update.name, "cut": "torn" if torn else "plain", "operation": n,
                                      "kind": update.ops[n - 1][0], "found": sorted(found), "detail": detail,
                                      "at": round(time.monotonic() - begin, 1)}) + "\n")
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
    for name, torn, total, points, notes in rows:
        got = [results[(name, torn, n)] for n in points]
        counts = [sum(1 for f in got if what in f) for what in ("brick", "corrupt", "failed")]
        other = {what: sum(1 for f in got if what in f)
                 for what in ("no cut", "checkpoint differs", "class differs", "error", "other course")}
        bad += sum(counts) + sum(v for k, v in other.items() if k != "other course")
        said = {"no cut": "cut points never reached", "checkpoint differs": "checkpoints differ from their real cut",
                "class differs": "states ran otherwise than their class", "error": "cuts the campaign itself failed at",
                "other course": "real cuts took another course"}
        notes = notes + [f"{v} {said[k]}" for k, v in other.items() if v]
        print(f"{name:<10} {'torn' if torn else 'plain':<6} {total:>10} {len(points):>10} {counts[0]:>7} {counts[1]:>15} "
              f"{counts[2]:>18}" + (f"  ({'; '.join(notes)})" if notes else ""))
    print(f"{len(jobs)} cuts and the full-area classes in {took:.0f} s on {args.jobs} workers")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
