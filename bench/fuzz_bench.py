"""Inputs per second of each fuzz target on one core: a short run of each from the corpus kept in
the tree and its seeds, new inputs going to a scratch directory. The fast XCP target should run at
least 5,000 inputs a second."""

import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(__file__), "..")
TARGETS = [
    ("xcp", "the XCP slave", ["-max_len=2048", "-dict=Tests/fuzz/xcp.dict", "-entropic_scale_per_exec_time=1"],
     "Tests/fuzz/seeds", 5000),
    ("link", "the serial and CAN links", ["-max_len=512"], "Tests/fuzz/link_seeds", None),
    ("image", "the image readers", ["-max_len=65536", "-dict=Tests/fuzz/image.dict"], "Tests/fuzz/image_seeds", None),
]


def run(binary, options, seeds, corpus, seconds):
    with tempfile.TemporaryDirectory() as scratch:
        out = subprocess.run(
            [binary, *options, f"-max_total_time={seconds}", "-print_final_stats=1", scratch, corpus, seeds],
            cwd=ROOT, capture_output=True, text=True, check=False)
    text = out.stdout + out.stderr
    units = re.search(r"^stat::number_of_executed_units:\s*(\d+)", text, re.M)
    rate = re.search(r"^stat::average_exec_per_sec:\s*(\d+)", text, re.M)
    if out.returncode != 0 or not units or not rate:
        sys.exit(f"{binary} failed:\n{text[-2000:]}")
    return int(units.group(1)), int(rate.group(1))


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--fuzz-dir", required=True, help="the fuzz tree's Tests/fuzz")
    p.add_argument("--seconds", type=int, default=10)
    args = p.parse_args()
    print(f"== fuzz targets, inputs per second on one core ({args.seconds} s each) ==")
    ok = True
    for name, what, options, seeds, goal in TARGETS:
        units, rate = run(os.path.join(args.fuzz_dir, f"{name}_fuzz"), options, seeds,
                          f"Tests/fuzz/corpus/{name}_fuzz", args.seconds)
        verdict = ""
        if goal:
            verdict = f"  (goal {goal}: {'met' if rate >= goal else 'NOT met'})"
            ok = ok and rate >= goal
        print(f"{name:6} {what:26} {rate:8d} inputs/s  {units:9d} inputs{verdict}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
