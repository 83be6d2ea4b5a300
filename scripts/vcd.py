# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Reads the Value Change Dump files of kavrion-vboard --vcd: one 1-bit wire per signal."""

import re


def read_vcd(path):
    """{signal name: [(time_ns, level), ...]}, the initial levels at time 0 first."""
    ids, changes, now = {}, {}, 0
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            m = re.match(r"\$var wire 1 (\S+) (\S+) \$end", line)
            if m:
                ids[m.group(1)] = m.group(2)
                changes[m.group(2)] = []
            elif line.startswith("#"):
                t = int(line[1:])
                if t < now:
                    raise ValueError(f"{path}: line {number}: time goes back to {t} ns")
                now = t
            elif line[:1] in "01" and line[1:] in ids:
                changes[ids[line[1:]]].append((now, line[0] == "1"))
    return changes


def level_at(changes, t):
    """The level of one signal at t ns."""
    level = changes[0][1] if changes else False
    for at, v in changes:
        if at > t:
            break
        level = v
    return level
