# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The bootloader's own figures (make bench), each beside its bound: flash and RAM of the images, the
main-loop pass idle and while a frame arrives at each line rate, the PROGRAM_MAX latency in the first
and the last sector, a full-area update over serial at each line rate with the kavrion tool, and the
time from reset to the application. Figures of a run on this machine are in bench/README.md."""

import argparse
import glob
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "Tests", "system"))
import harness  # noqa: E402
from vboard_bench import stats  # noqa: E402

CPU_HZ = 48_000_000
BOOT_AREA = (0x08000000, 0x08002800)
USER_AREA = (0x08002800, 0x08040000)
SIGNATURE = 0x080028C0
FIRST_SECTOR, LAST_SECTOR = 0x08002800, 0x08038000
RATES = {57600: "kavrion-boot.elf", 115200: "kavrion-boot-rs232-115200.elf",
         460800: "kavrion-boot-rs232-460800.elf", 921600: "kavrion-boot-rs232-921600.elf"}
FRAMES = 200  # PROGRAM frames of 65 bytes, each answered, while the passes are timed


def char_cycles(baud):
    """One 10-bit character on the line, in 48 MHz cycles: USART2 holds a single received byte."""
    return 10 * CPU_HZ // baud


def sizes(elf):
    """(flash, static RAM, stack reserve) in bytes, from the image's sections."""
    out = subprocess.run(["arm-none-eabi-size", "-A", elf], check=True, capture_output=True, text=True).stdout
    flash = ram = stack = 0
    for line in out.splitlines():
        m = re.match(r"(\S+)\s+(\d+)\s+(\d+)$", line)
        if not m or m.group(1) == "Total":
            continue
        name, size, addr = m.group(1), int(m.group(2)), int(m.group(3))
        if BOOT_AREA[0] <= addr < BOOT_AREA[1]:
            flash += size
        elif name == ".data":
            flash += size  # its initial values are in flash too
            ram += size
        elif name == ".bss":
            ram += size
        elif name.endswith("_stack"):
            stack += size
    return flash, ram, stack


def library_code(elf):
    """{library member: bytes} of the code and constants the image takes from libgcc and the C
    library, from the link map beside it (sections at address 0 were discarded)."""
    members = {}
    with open(elf[:-len(".elf")] + ".map") as f:
        for line in f:
            m = re.match(r"^ \.(?:text|rodata)\S*\s+0x([0-9a-f]+)\s+0x([0-9a-f]+) .*/(lib\w+\.a\(\S+\))$", line)
            if m and int(m.group(1), 16) != 0:
                members[m.group(3)] = members.get(m.group(3), 0) + int(m.group(2), 16)
    return members


def idle_passes(firmware):
    with harness.Board("--fast", "--stop-after", "10000", "--stats", firmware=firmware) as board:
        board.finish(300)
        return stats(board.lines)["main-loop passes"]


def receiving_passes(firmware, baud):
    """The longest main-loop pass while a frame was arriving or a byte waited in RDR."""
    with harness.Board("--fast", "--stats", firmware=firmware) as board:
        host = harness.SerialHost(board.endpoint("serial"), baud)
        try:
            host.connect()
            host.request([0xF6, 0, 0, 0, *0x20000000.to_bytes(4, "little")])  # outside flash: refused at once
            for i in range(FRAMES):
                host.request([0xD0, 62, *([i & 0xFF] * 62)])
        finally:
            host.close()
        board.command("quit")
        board.finish(300)
        return stats(board.lines)["passes while receiving"]


def program_max_latencies(firmware, baud):
    """{sector start: [microseconds from the last byte of a PROGRAM_MAX to the first of its answer]}:
    24 commands from the start of the first and of the last sector, three 512-byte blocks each: most
    only fill a buffer, one in eight also programs the block that the writes have left."""
    count = 24
    with harness.Board("--fast", "--trace", "usart2", firmware=firmware) as board:
        host = harness.SerialHost(board.endpoint("serial"), baud)
        try:
            host.connect()
            assert host.request([0xD2])[0] == 0xFF  # PROGRAM_START
            for sector in (FIRST_SECTOR, LAST_SECTOR):
                assert host.request([0xF6, 0, 0, 0, *sector.to_bytes(4, "little")]) == b"\xff"
                for i in range(count):
                    assert host.request([0xC9, *([i] * 63)]) == b"\xff", f"PROGRAM_MAX at 0x{sector:08X} refused"
        finally:
            host.close()
        board.command("quit")
        board.finish(300)
    # Every answer starts with the first write of TDR after bytes were read from RDR; the commands
    # were answered in order, so the last answers are those of the two runs of PROGRAM_MAX.
    trace = re.compile(r"^trace: ([\d.]+) ms (?:read |write) usart2\.(RDR|TDR) ")
    latencies, last_rx = [], None
    for line in board.lines:
        m = trace.match(line)
        if m and m.group(2) == "RDR":
            last_rx = float(m.group(1))
        elif m and last_rx is not None:
            latencies.append((float(m.group(1)) - last_rx) * 1000.0)
            last_rx = None
    return {FIRST_SECTOR: latencies[-2 * count - 1:-count - 1], LAST_SECTOR: latencies[-count:]}


def full_area_image(app_hex, path):
    """The sample application's vector table, then pseudo-random bytes up to the end of the flash
    (the signature word left to the bootloader), as Intel HEX."""
    app = harness.read_hex(app_hex)
    rng = random.Random(15)
    data = {a: app.get(a, 0xFF) for a in range(USER_AREA[0], SIGNATURE)}
    data.update({a: rng.randrange(256) for a in range(SIGNATURE + 4, USER_AREA[1])})
    with open(path, "w") as f:
        base = None
        addrs = sorted(data)
        i = 0
        while i < len(addrs):
            start = addrs[i]
            if start >> 16 != base:
                base = start >> 16
                rec = bytes([2, 0, 0, 4, base >> 8, base & 0xFF])
                f.write(":" + (rec + bytes([-sum(rec) & 0xFF])).hex().upper() + "\n")
            chunk = []
            while i < len(addrs) and addrs[i] == start + len(chunk) and len(chunk) < 32 and \
                    (start + len(chunk)) >> 16 == base:
                chunk.append(data[addrs[i]])
                i += 1
            rec = bytes([len(chunk), (start >> 8) & 0xFF, start & 0xFF, 0, *chunk])
            f.write(":" + (rec + bytes([-sum(rec) & 0xFF])).hex().upper() + "\n")
        f.write(":00000001FF\n")
    return len(data)


def update(kavrion, firmware, baud, image):
    """A full-area update by the kavrion tool on a board paced to the wall clock: (wall seconds,
    bytes/s, the tool's figures, the board's virtual seconds for the run). On a loaded machine the
    board falls behind the wall clock, and its virtual time is then what a real board would need."""
    with harness.Board("--stats", firmware=firmware) as board:
        port = board.endpoint("serial")
        begin = time.monotonic()
        run = subprocess.run([kavrion, "-p", f"{port}@{baud}", "--json", "flash", image, "--no-start"],
                             capture_output=True, text=True, timeout=900)
        wall = time.monotonic() - begin
        board.command("quit")
        board.finish(60)
        virtual = next(float(m.group(1)) / 1000.0 for m in
                       (re.match(r"stats: \d+ instructions, \d+ cycles, ([\d.]+) ms virtual time", l)
                        for l in board.lines) if m)
        waiting = next(float(m.group(1)) / 1000.0 for m in
                       (re.match(r"stats: waiting for hosts: serial ([\d.]+) ms", l) for l in board.lines) if m)
    if run.returncode != 0:
        raise RuntimeError(f"kavrion flash at {baud} baud failed: {run.stdout}{run.stderr}")
    figures = json.loads(run.stdout)["boards"][0]
    figures["virtual_seconds"], figures["waiting_seconds"] = virtual, waiting
    return wall, figures["bytes"] / figures["seconds"], figures, virtual


def update_bound(size, baud, answer_us):
    """The update's least time on this link from first principles, as (seconds, how it adds up).
    The core stalls on every flash read while the flash erases or programs, and it runs from flash,
    so no byte is taken in meanwhile; the host sends the next command only after the answer: line,
    answer and flash times add. Every PROGRAM_MAX carries 63 bytes in 1 + 64 characters and is
    answered in 2, at 10 bits a character; every 2 KB page of the area is erased (40 ms, the data
    sheet's most) and every half-word programmed (53.5 us)."""
    commands = -(-size // 63)
    line = commands * (65 + 2) * 10 / baud
    answer = commands * answer_us * 1e-6
    pages, halves = (USER_AREA[1] - USER_AREA[0]) // 2048, (USER_AREA[1] - USER_AREA[0]) // 2
    flash = pages * 0.040 + halves * 53.5e-6
    total = line + answer + flash
    text = (f"{commands} x 67 char x 10 bit / {baud} = {line:.1f} s line + {commands} x {answer_us:.0f} us answer = "
            f"{answer:.1f} s + {pages} x 40 ms + {halves} x 53.5 us = {flash:.1f} s flash: {total:.1f} s, "
            f"{size / total / 1000:.1f} kB/s")
    return total, text


def reset_to_application(firmware, app_hex):
    with harness.Board("--fast", "--preload", app_hex, "--stop-after", "2000", firmware=firmware) as board:
        m, _ = board.wait_for(r"user program started at ([\d.]+) ms")
        board.finish(60)
        return float(m.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vboard", required=True)
    parser.add_argument("--kavrion", required=True)
    parser.add_argument("--firmware-dir", required=True)
    parser.add_argument("--app", required=True)
    args = parser.parse_args()
    harness.ARGS = argparse.Namespace(vboard=args.vboard, firmware=None, app=args.app, programs=None)
    # The rates whose image the firmware tree holds (an older tree has the default one only).
    image_of = {baud: os.path.join(args.firmware_dir, name) for baud, name in RATES.items()
                if os.path.exists(os.path.join(args.firmware_dir, name))}
    rows = []  # (figure, measured, bound, verdict)
    broken = []  # hard limits missed: these fail the run, goals only show

    def row(figure, measured, bound, verdict):
        rows.append((figure, measured, bound, verdict))
        print(f"{figure}: {measured} ({bound}): {verdict}", flush=True)

    def met(ok):
        return "yes" if ok else "NO"

    # The default image and the builds of other features beside it; the line-rate builds differ from
    # the default in one constant only.
    elfs = [image_of[57600]] + sorted(e for e in glob.glob(os.path.join(args.firmware_dir, "kavrion-boot-*.elf"))
                                      if not re.search(r"-rs232-\d+\.elf$", e))
    for elf in elfs:
        flash, ram, stack = sizes(elf)
        name = os.path.basename(elf)[:-4]
        verdict = "stretch met" if flash <= 5120 else ("goal met" if flash <= 6144 else "NO")
        row(f"{name}: flash", f"{flash} B", "goal <= 6144 B, stretch <= 5120 B (area 10240 B)", verdict)
        row(f"{name}: RAM", f"{ram} B static + {stack} B reserved for the stack", "<= 32576 B (SRAM above the vector table copy)",
            met(ram + stack <= 32576))
        if flash > BOOT_AREA[1] - BOOT_AREA[0] or ram + stack > 32576:
            broken.append(name)
    library = library_code(image_of[57600])
    row("kavrion-boot: library code", ", ".join(f"{k} {v} B" for k, v in sorted(library.items())) or "none",
        "only what a few bytes of our own would not replace", "-")

    idle = idle_passes(image_of[57600])
    row("main-loop pass, idle", f"median {idle[2]} / max {idle[3]} cycles", "goal: median <= 200", met(idle[2] <= 200))
    for baud, elf in image_of.items():
        rx = receiving_passes(elf, baud)
        row(f"longest pass while a frame arrives, {baud} baud", f"{rx[3]} cycles",
            f"< one character: {char_cycles(baud)}", met(rx[3] < char_cycles(baud)))
        if rx[3] >= char_cycles(baud):
            broken.append(f"pass at {baud} baud")

    fastest = max(image_of)
    answer_us = None
    for sector, lat in program_max_latencies(image_of[fastest], fastest).items():
        answer_us = answer_us or statistics.median(lat)
        row(f"PROGRAM_MAX latency, sector at 0x{sector:08X}",
            f"median {statistics.median(lat):.0f} / max {max(lat):.0f} us", "max: with a 512-byte block programmed",
            "-")

    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "full-area.hex")
        size = full_area_image(args.app, image)
        for baud, elf in image_of.items():
            load = os.getloadavg()[0]
            wall, rate, figures, virtual = update(args.kavrion, elf, baud, image)
            least, arithmetic = update_bound(size, baud, answer_us)
            goal = baud == 921600
            row(f"full-area update, {size} B, {baud} baud",
                f"{wall:.1f} s, {rate / 1000:.1f} kB/s (board's time {virtual:.1f} s; load {load:.0f})",
                f"line + answers + flash: {size / least / 1000:.1f} kB/s" + ("; goal 20 kB/s" if goal else ""),
                (met(rate >= 20_000) + (", goal above the bound" if size / least < 20_000 else "")) if goal else "-")
            # Where the board's time went: the host's share is the gaps between an answer and the next
            # command; the bootloader's is the rest, and its processing what line and flash leave of it
            # (the verification's checksums, the 512-byte block reloads, the COP service points).
            waiting = figures["waiting_seconds"]
            own = virtual - waiting
            processing = own - figures["line_seconds"] - figures["flash_seconds"]
            row(f"  where the time went, {baud} baud",
                f"bootloader {own:.1f} s = line {figures['line_seconds']:.1f} + flash {figures['flash_seconds']:.1f} + "
                f"processing {processing:.1f} s over {figures['requests']} commands; waiting for the host "
                f"{waiting:.1f} s (the tool's own {figures['host_seconds']:.1f} s)", arithmetic, "-")

    at = reset_to_application(image_of[57600], args.app)
    row("reset to application", f"{at:.1f} ms", "the 500 ms entry window, then the checksum", "-")

    check = subprocess.run([os.path.join(os.path.dirname(__file__), "..", "scripts", "check-reproducible")],
                           capture_output=True, text=True)
    row("images built in two directories", (check.stdout + check.stderr).strip().replace("reproducible: ", ""),
        "identical", met(check.returncode == 0))
    if check.returncode != 0:
        broken.append("reproducible images")

    print()
    print("| Figure | Measured | Bound | Within |")
    print("|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    if broken:
        print(f"hard limits missed: {', '.join(broken)}")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
