# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Inputs per second of each fuzz target on one core: a run of each from the corpus kept in the tree
and its seeds, new inputs going to a scratch directory. The fast XCP target should run at least
5,000 inputs a second.

Rates are inputs per second of the target's own CPU time, so that a loaded machine shows what one
core does rather than the share of a core the run was given. The figure that counts is the whole
run's: the pass over the kept corpus and the new inputs after it. Beside it stand the two parts, the
pass alone (run once more by itself) and the new inputs, and libFuzzer's own figure, which divides
by the time on the wall clock."""

import argparse
import os
import re
import resource
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(__file__), "..")
# The XCP target's goal, in inputs a second; the others have none yet.
GOALS = {"xcp": 5000}


def targets():
    """(name, what, options, seeds) of each target in Tests/fuzz/targets.txt, which make fuzz reads too;
    the time-out option is left out, as the bench runs no input that long."""
    rows = []
    with open(os.path.join(ROOT, "Tests/fuzz/targets.txt"), encoding="utf-8") as table:
        for line in table:
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            name, _short, _long, seeds, what, options = (field.strip() for field in line.split("|"))
            rows.append((name, what, [o for o in options.split() if not o.startswith("-timeout=")], seeds))
    return rows


def cpu_seconds_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run(binary, options, inputs):
    """Runs the target; returns the inputs it executed, its CPU seconds and libFuzzer's wall rate."""
    with tempfile.TemporaryDirectory() as scratch:
        before = cpu_seconds_of_children()
        out = subprocess.run([binary, *options, "-print_final_stats=1", scratch, *inputs],
                             cwd=ROOT, capture_output=True, text=True, check=False)
        cpu = cpu_seconds_of_children() - before
    text = out.stdout + out.stderr
    units = re.search(r"^stat::number_of_executed_units:\s*(\d+)", text, re.M)
    rate = re.search(r"^stat::average_exec_per_sec:\s*(\d+)", text, re.M)
    if out.returncode != 0 or not units or not rate:
        sys.exit(f"{binary} failed:\n{text[-2000:]}")
    return int(units.group(1)), cpu, int(rate.group(1))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--fuzz-dir", required=True, help="the fuzz tree's Tests/fuzz")
    p.add_argument("--seconds", type=int, default=20, help="length of each target's run (default 20)")
    args = p.parse_args()
    load = os.getloadavg()[0]
    print(f"== fuzz targets, inputs per second of CPU time on one core ({args.seconds} s each, load {load:.1f}) ==")
    print(f"{'':6} {'':26} {'whole run':>9}  {'kept corpus':>11}  {'new inputs':>10}  {'libFuzzer':>9}  {'inputs':>9}")
    ok = True
    for name, what, options, seeds in targets():
        goal = GOALS.get(name)
        binary = os.path.join(args.fuzz_dir, f"{name}_fuzz")
        inputs = [f"Tests/fuzz/corpus/{name}_fuzz", seeds]
        kept, kept_cpu, _ = run(binary, [*options, "-runs=0"], inputs)
        units, cpu, wall_rate = run(binary, [*options, f"-max_total_time={args.seconds}"], inputs)
        rate = units / cpu
        new = (units - kept) / (cpu - kept_cpu) if units > kept and cpu > kept_cpu else 0.0
        verdict = ""
        if goal:
            verdict = f"  (goal {goal}: {'met' if rate >= goal else 'NOT met'})"
            ok = ok and rate >= goal
        print(f"{name:6} {what:26} {rate:9.0f}  {kept / kept_cpu:11.0f}  {new:10.0f}  {wall_rate:9d}  {units:9d}{verdict}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
