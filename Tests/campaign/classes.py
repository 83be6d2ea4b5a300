# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Cut points decided by classes of flash states. The virtual board records what a run took from the
user area's flash as it found it (kavrion-vboard --record-flash-reads: bytes read, code run, cells
programmed over, until their page was erased). Given the same host input, the board runs alike on
every flash that agrees with that run's flash in those bytes: the run's outcome holds for all of
them. So one real run decides a whole class, and no state is decided by a run that did not read
what it holds."""

import re

READS = re.compile(r"^(read|erased) 0x([0-9A-F]{8}) (\d+)$")


def read_record(path, flash_base):
    """(taken, erased): lists of (start, stop) offsets into the flash of what a run took as it found
    it and of the pages it erased."""
    taken, erased = [], []
    with open(path, encoding="ascii") as f:
        for line in f:
            m = READS.match(line.strip())
            if not m:
                raise ValueError(f"{path}: not a flash-reads line: {line.strip()!r}")
            start = int(m.group(2), 16) - flash_base
            (taken if m.group(1) == "read" else erased).append((start, start + int(m.group(3))))
    return taken, erased


def merged(ranges):
    out = []
    for start, stop in sorted(ranges):
        if out and start <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], stop))
        else:
            out.append((start, stop))
    return out


def content(state, ranges):
    return b"".join(bytes(state[a:b]) for a, b in ranges)


class Classes:
    """Outcomes of real runs, each under the flash bytes its run took."""

    def __init__(self):
        self._by_ranges = {}  # tuple of ranges -> {content: (class number, outcome)}
        self.ranges = {}  # class number -> the ranges its run took
        self.count = 0

    def find(self, state):
        """(class number, outcome) of the class state belongs to, or None."""
        for ranges, table in self._by_ranges.items():
            hit = table.get(content(state, ranges))
            if hit is not None:
                return hit
        return None

    def add(self, ranges, state, outcome):
        self.count += 1
        self.ranges[self.count] = tuple(ranges)
        self._by_ranges.setdefault(tuple(ranges), {})[content(state, ranges)] = (self.count, outcome)
        return self.count


def decide(states, run, pool, progress=None):
    """Decides every state of states() (an iterable over (id, state) made anew at each call; the
    state may change once the next is drawn) by classes. run(state bytes) -> (ranges, outcome) is one
    real run; the runs of a round go to pool. The first round runs one state; each later one runs one
    state for each content of the bytes all runs so far took among the states still undecided, until
    none is. Returns ({id: (class number, outcome)}, {class number: id of the state run}, classes)."""
    classes, decided, ran, guess = Classes(), {}, {}, None
    while True:
        reps, undecided = {}, 0
        for sid, state in states():
            if sid in decided:
                continue
            hit = classes.find(state)
            if hit is not None:
                decided[sid] = hit
                continue
            undecided += 1
            key = content(state, guess) if guess is not None else b""
            if key not in reps:
                reps[key] = (sid, bytes(state))
        if not reps:
            return decided, ran, classes
        if progress:
            progress(f"{len(reps)} real runs for {undecided} undecided states")
        results = pool.map(lambda rep: (rep, run(rep[1])), reps.values())
        for (sid, state), (ranges, outcome) in results:
            number = classes.add(ranges, state, outcome)
            ran[number] = sid
            guess = merged((guess or []) + list(ranges))
