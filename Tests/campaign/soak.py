#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The soak: update after update on one virtual board (one flash image), alternating the serial link and
CAN through slcan and two applications, with resets, power cuts (plain and torn), hosts that vanish,
periods in which no host acknowledges on CAN, bit errors, bus-off and lost frames on CAN, lost bytes
on the serial line, injected at random points of random updates (seeded). Each interrupted update is
followed by a good one, which must end with its program started; after a host vanished with the
bootloader still holding the board, that one connects without a reset. What starts after a power cut
must be one of the two applications, whole. With --latency (and --jitter) every byte and frame
between the board and its hosts comes late, as through a USB adapter or a Bluetooth link. The soak reports the updates done, the interruptions,
the failures (exit status 1 when there is one) and the throughput."""

import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import time
from types import SimpleNamespace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import harness  # noqa: E402
import images  # noqa: E402
from campaign import HANDOVER, POWER_CUT_STATUS, power_up, signed  # noqa: E402

INTERRUPTIONS = ("reset", "power-cut", "power-cut torn", "host vanished", "serial bytes lost", "no CAN acknowledge",
                 "CAN bit errors", "CAN bus-off", "CAN frames lost")
# In kavrion --trace's lines ("[seconds] LINK DIRECTION BYTES"): a positive answer, and PROGRAM_RESET sent.
TRACE = re.compile(r"^\[\s*([\d.]+)\] (.*)$")
ANSWERED = re.compile(r" <- FF\b")
STARTED = re.compile(r" -> CF$")
HANG = 120  # seconds after which a kavrion run is taken as hanging, on a link without latency
# An update of the larger application over CAN makes some 1 500 round trips; each costs twice the
# link's latency more.
ROUND_TRIPS = 1500
COMMON = ("reset", "power-cut", "power-cut torn", "host vanished")
# Disturbances of a link that an update may well come through; how many did is reported.
BUS_FAULTS = {"serial bytes lost": lambda rng: f"serial drop {rng.randint(1, 3)}",
              "CAN bit errors": lambda rng: f"can corrupt {rng.randint(1, 20)}",
              "CAN bus-off": lambda rng: "can bus-off",
              "CAN frames lost": lambda rng: f"can drop {rng.randint(1, 3)}"}


def split_trace(err):
    """kavrion --trace's standard error: its trace as (seconds, line) and the rest, the messages."""
    trace, rest = [], []
    for line in err.splitlines():
        m = TRACE.match(line)
        if m:
            trace.append((m.group(1), m.group(2)))
        else:
            rest.append(line)
    return trace, "\n".join(rest).strip()


class Soak:
    def __init__(self, args, work):
        self.args, self.work = args, work
        self.hang = HANG + ROUND_TRIPS * 2 * (args.latency + args.jitter) / 1000
        self.flash = os.path.join(work, "flash.bin")
        self.sock = os.path.join(work, "control")
        self.board = None
        self.firmware = args.firmware  # written once; after that the flash image's own bootloader runs
        self.failures = []
        self.interruptions = {kind: 0 for kind in INTERRUPTIONS}
        self.late = 0  # injections that came after the update had ended
        self.came_through = {kind: 0 for kind in BUS_FAULTS}
        self.before = ""  # the interruption before the current good update
        self.held = None  # the link of a host that vanished and left the bootloader holding the board: no reset
        self.held_count = {}  # (the vanished host's link, the next one's): good updates that connected without a reset
        self.done = self.bytes = 0
        self.durations = {}  # (image, link): wall time of the last good update, to pick a point inside one
        # (image, link): when the last good update got its first answer and when it sent PROGRAM_RESET,
        # seconds from its start: the span in which its host holds a session
        self.sessions = {}

    def power_up(self):
        if self.board:
            self.board.close()
        self.board = harness.Board("--fast", "--control", self.sock, "--latency", str(self.args.latency), "--jitter",
                                   str(self.args.jitter), flash_image=self.flash, firmware=self.firmware)
        self.firmware = ""
        self.serial = self.board.endpoint("serial")
        self.slcan = self.board.endpoint("can-slcan")

    def kavrion(self, image, link, command="flash", reset=True, trace=False):
        links = ["-p", self.serial] if link == "serial" else ["-l", f"slcan:{self.slcan}"]
        return subprocess.Popen([self.args.kavrion, command, *([image] if image else []), *links,
                                 *(["--reset", f"vboard:{self.sock}"] if reset else []), *(["--trace"] if trace else []),
                                 "-q"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def spend_bus_fault(self, link):
        """A bus fault lasts until traffic on its link has taken it: one given after its update had
        ended, or in that update's last moment, would otherwise fall on the good update that follows.
        The attempts to connect of one `kavrion info` take what is left (every frame or byte either
        way counts, the bootloader's first answer ends a pending bus-off); its outcome is not judged.
        That matters on the free-running board: its 500 ms entry window passes in some 200 ms of wall
        time (load 5), room for about five CONNECTs of 40 ms, so a few lost frames can close it."""
        self.wait(self.kavrion(None, link, "info", trace=True), f"kavrion info after a bus fault ({link})")

    def wait(self, run, what):
        """The standard error of a kavrion run once it has ended; None when it hangs. One that has not
        ended within two minutes hangs, which no fault it was given excuses: a failure, with the last
        of its trace."""
        try:
            return run.communicate(timeout=self.hang)[1]
        except subprocess.TimeoutExpired:
            run.kill()
            err = run.communicate()[1]
            tail = "\n    ".join(err.splitlines()[-12:])
            self.failures.append(f"{what}: kavrion did not end within {self.hang:.0f} s; the end of its trace:\n    {tail}")
            print(self.failures[-1], flush=True)
            return None

    def good_update(self, n, image, handler, size, link):
        after = len(self.board.lines)
        began = time.monotonic()
        run = self.kavrion(image, link, reset=not self.held, trace=True)
        if self.held:
            self.held_count[(self.held, link)] = self.held_count.get((self.held, link), 0) + 1
        err = self.wait(run, f"update {n} ({link}, {os.path.basename(image)})")
        if err is None:
            self.before, self.held = "", None
            return
        trace, err = split_trace(err)
        problem = None
        if run.returncode != 0:
            problem = f"kavrion status {run.returncode}: {err[-300:]}"
        else:
            # The update's program starts after the last reset of the update (its start); a program
            # may also have started before the host's reset, the old one after a host that went away.
            resets = [i for i in range(after, len(self.board.lines)) if self.board.lines[i].startswith("reset (")]
            try:
                m, _ = self.board.wait_for(HANDOVER.pattern, timeout=30, after=resets[-1] if resets else after)
                if int(m.group(1), 16) & ~1 != handler & ~1:
                    problem = f"the program started at 0x{m.group(1)}, not 0x{handler:08X}"
            except AssertionError:
                problem = "no program started after the update"
        if problem:
            after_what = f" (after {self.before})" if self.before else ""
            self.failures.append(f"update {n} ({link}, {os.path.basename(image)}){after_what}: {problem}")
            print(self.failures[-1], flush=True)
        else:
            self.done += 1
            self.bytes += size
            self.durations[(image, link)] = time.monotonic() - began
            answered, reset = (next((float(t) for t, line in trace if pattern.search(line)), None)
                               for pattern in (ANSWERED, STARTED))
            if answered is not None and reset is not None:
                self.sessions[(image, link)] = (answered, reset)
        self.before, self.held = "", None

    def host_vanished(self, image):
        """A host killed at a random point of its session (between the first answer and PROGRAM_RESET of
        the last good update of the same image and link), on either link. When it had connected (and
        not yet started the program), or its CONNECT had reached the bootloader, the bootloader holds
        the board, and the next update connects without a reset, on its own link: a new connection to
        a bootloader that may still hold the vanished host's acknowledged bytes. Otherwise the entry
        window runs out and the old program starts; the next update resets the board as usual.
        Returns the vanished host's link and whether its update was under way."""
        link = self.rng.choice(("serial", "can"))
        after = len(self.board.lines)
        began = time.monotonic()
        run = self.kavrion(image, link, trace=True)
        _, reset_at = self.board.wait_for(r"^reset \(", timeout=30, after=after)
        at = self.rng.uniform(*self.sessions.get((image, link), (0.0, 0.5)))
        time.sleep(max(0.0, at - (time.monotonic() - began)))
        under_way = run.poll() is None
        run.kill()
        _, err = run.communicate()
        if not under_way:
            return link, False
        trace = [line for _, line in split_trace(err)[0]]
        # Every answer the bootloader sends is to a CONNECT it took, or to a command after one.
        connected = any(ANSWERED.search(line) for line in trace)
        started = any(STARTED.search(line) for line in trace)
        if connected and not started:
            self.held = link
        else:
            try:
                self.board.wait_for(HANDOVER.pattern, timeout=5, after=reset_at)
            except AssertionError:
                self.held = link  # the CONNECT arrived, its answer did not
        return link, True

    def interrupted_update(self, image, link, kind):
        if kind == "host vanished":
            vanished_on, under_way = self.host_vanished(image)
            self.count(kind, under_way, f" on {vanished_on}")
            return
        run = self.kavrion(image, link, trace=True)
        time.sleep(self.rng.uniform(0.0, self.durations.get((image, link), 0.5)))
        under_way = run.poll() is None
        self.count(kind, under_way)
        if kind == "no CAN acknowledge":
            # The host goes mid-update: nobody acknowledges the bootloader's frames for a while.
            run.kill()
            run.communicate()
            time.sleep(self.rng.uniform(0.05, 0.5))
            return
        if kind in BUS_FAULTS:
            self.board.command(BUS_FAULTS[kind](self.rng))
            err = split_trace(self.wait(run, f"an update given {kind} ({link})") or "")[1]
            self.came_through[kind] += under_way and run.returncode == 0
            if under_way and run.returncode != 0:
                print(f"({kind}: the update did not end well: {err[-300:]})", file=sys.stderr, flush=True)
            self.spend_bus_fault(link)
            return
        self.board.command(kind)
        self.wait(run, f"an update given {kind} ({link})")
        if kind == "power-cut torn":
            # The cut waits for the next flash operation; an update past its last one has none.
            try:
                self.board.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.board.command("power-cut")
        if kind.startswith("power-cut"):
            status = self.board.finish()
            if status != POWER_CUT_STATUS:
                self.failures.append(f"the board ended with status {status} at a power cut: {self.board.stderr.strip()}")
            # What starts on the flash the cut left must be one of the two applications, whole.
            found, detail = power_up(self.flash, self.signed)
            if found:
                self.failures.append(f"{kind} in an update of {os.path.basename(image)} ({link}): "
                                     f"{', '.join(sorted(found))}: {'; '.join(detail)}")
                print(self.failures[-1], flush=True)
            self.power_up()

    def count(self, kind, under_way, where=""):
        held = ", the bootloader holding the board" if self.held else ""
        self.before = f"{kind}{where} {'under way' if under_way else 'after the update had ended'}{held}"
        if under_way:
            self.interruptions[kind] += 1
        else:
            self.late += 1

    def run(self):
        self.rng = random.Random(self.args.seed)
        sample = images.read_hex(self.args.app)
        second = images.filler_from(sample, end=images.USER_BASE + self.args.second_size)
        second_hex = os.path.join(self.work, "kavrion-app-filler.hex")
        images.write_hex(second_hex, second)
        apps = [(self.args.app, images.reset_handler(sample), len(sample)),
                (second_hex, images.reset_handler(second), len(second))]
        self.signed = [signed(path, self.work) for path, _, _ in apps]
        self.power_up()
        begin = time.monotonic()
        n = 0
        interrupt_next = False
        while n < self.args.updates:
            image, handler, size = apps[n % 2]
            link = ("serial", "can")[(n // 2) % 2]
            if interrupt_next:
                kinds = [k for k in INTERRUPTIONS if ("CAN" in k) == (link == "can") or k in COMMON]
                self.interrupted_update(image, link, self.rng.choice(kinds))
                interrupt_next = False
            else:
                n += 1
                self.good_update(n, image, handler, size, link)
                interrupt_next = self.rng.random() < self.args.interrupt_rate
                if n % 50 == 0:
                    print(f"{n} of {self.args.updates} updates done", file=sys.stderr, flush=True)
        took = time.monotonic() - begin
        self.board.command("quit")
        self.board.finish()
        self.board.close()
        total = sum(self.interruptions.values())
        print(f"updates done   {self.done} of {self.args.updates} (serial and CAN in turn, two applications "
              f"of {apps[0][2]} and {apps[1][2]} bytes)")
        print(f"interruptions  {total} of updates under way: " + ", ".join(f"{k} {v}" for k, v in self.interruptions.items())
              + f"; {self.late} more came after the update had ended")
        print("came through   " + ", ".join(f"{k} {v} of {self.interruptions[k]}" for k, v in self.came_through.items())
              + " (updates that still ended well)")
        print(f"no reset       {sum(self.held_count.values())} good updates connected without a reset after a host vanished: "
              + ", ".join(f"on {b} after {a} {v}" for (a, b), v in sorted(self.held_count.items())))
        print(f"failures       {len(self.failures)}")
        print(f"throughput     {self.bytes / took:.0f} B/s of application programmed, "
              f"{self.done / took * 60:.1f} updates a minute, over {took:.0f} s (seed {self.args.seed}, latency "
              f"{self.args.latency} ms each way, jitter {self.args.jitter} ms)")
        return 1 if self.failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--vboard", required=True)
    parser.add_argument("--kavrion", required=True)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--app", required=True, help="the sample application, Intel HEX")
    parser.add_argument("--updates", type=int, default=int(os.environ.get("SOAK_UPDATES") or 1000))
    parser.add_argument("--seed", type=int, default=int(os.environ.get("SOAK_SEED") or 1))
    parser.add_argument("--latency", type=float, default=float(os.environ.get("SOAK_LATENCY") or 0),
                        help="ms each way on the links (the board's --latency)")
    parser.add_argument("--jitter", type=float, default=float(os.environ.get("SOAK_JITTER") or 0),
                        help="up to this many ms more at random (the board's --jitter)")
    parser.add_argument("--interrupt-rate", type=float, default=0.25, help="chance that an update is interrupted")
    parser.add_argument("--second-size", type=lambda s: int(s, 0), default=0x2000,
                        help="bytes of the second application (default 0x2000)")
    args = parser.parse_args()
    harness.ARGS = SimpleNamespace(vboard=args.vboard, firmware=args.firmware, kavrion=args.kavrion)
    with tempfile.TemporaryDirectory() as work:
        return Soak(args, work).run()


if __name__ == "__main__":
    sys.exit(main())
