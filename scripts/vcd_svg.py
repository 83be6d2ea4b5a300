#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Draws signals of Value Change Dump files (kavrion-vboard --vcd) as an SVG picture, one panel per
time window:

  scripts/vcd_svg.py OUT.svg --panel FILE.vcd:FROM_MS:TO_MS:SIGNAL,SIGNAL,... [--panel ...]
"""

import argparse
import sys
from xml.sax.saxutils import escape

from vcd import level_at, read_vcd

ROW, LABEL, WIDTH, HIGH, PAD = 26, 130, 760, 16, 10


def trace(changes, lo, hi, x0, y0):
    """Polyline points of one signal between lo and hi ns."""
    level = level_at(changes, lo)
    scale = WIDTH / (hi - lo)
    y = lambda v: y0 + (0 if v else HIGH)
    pts = [(x0, y(level))]
    for t, v in changes:
        if t <= lo or v == level:
            continue
        if t >= hi:
            break
        x = x0 + (t - lo) * scale
        pts += [(x, y(level)), (x, y(v))]
        level = v
    pts.append((x0 + WIDTH, y(level)))
    return " ".join(f"{x:.1f},{yy:.1f}" for x, yy in pts)


def axis(lo, hi, x0, y0):
    span_ms = (hi - lo) / 1e6
    step = next(s for s in (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000)
                if span_ms / s <= 10)
    out, t = [], (int(lo / 1e6 / step) + 1) * step
    while t * 1e6 < hi:
        x = x0 + (t * 1e6 - lo) * WIDTH / (hi - lo)
        out.append(f'<line x1="{x:.1f}" y1="{y0}" x2="{x:.1f}" y2="{y0 + 5}" stroke="#888"/>')
        out.append(f'<text x="{x:.1f}" y="{y0 + 16}" font-size="10" text-anchor="middle" fill="#555">'
                   f'{t:g} ms</text>')
        t = round(t + step, 6)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--panel", action="append", required=True)
    parser.add_argument("--title", action="append", default=[])
    args = parser.parse_args()
    body, y = [], PAD
    for i, panel in enumerate(args.panel):
        path, lo, hi, names = panel.rsplit(":", 3)
        lo, hi = float(lo) * 1e6, float(hi) * 1e6
        changes = read_vcd(path)
        if i < len(args.title):
            body.append(f'<text x="{PAD}" y="{y + 12}" font-size="12" font-weight="bold">'
                        f'{escape(args.title[i])}</text>')
            y += 20
        for name in names.split(","):
            if name not in changes:
                sys.exit(f"{path}: no signal {name}; there are {', '.join(changes)}")
            body.append(f'<text x="{PAD}" y="{y + HIGH - 3}" font-size="11" font-family="monospace">'
                        f'{escape(name)}</text>')
            body.append(f'<polyline points="{trace(changes[name], lo, hi, LABEL, y)}" fill="none" '
                        f'stroke="#1f5fa8" stroke-width="1.2"/>')
            y += ROW
        body += axis(lo, hi, LABEL, y - 6)
        y += 30
    width = LABEL + WIDTH + PAD
    with open(args.out, "w") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{y}" '
                f'viewBox="0 0 {width} {y}" font-family="sans-serif">\n'
                f'<rect width="100%" height="100%" fill="white"/>\n' + "\n".join(body) + "\n</svg>\n")


if __name__ == "__main__":
    main()
