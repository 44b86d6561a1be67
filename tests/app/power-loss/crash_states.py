"""The states of the disk a power cut can leave, taken from a log-writes log.

How the target logs: a write without FUA is logged only when a flush that covers
it completes, right before that flush (or at the end of the log, before the end
mark, when no flush came); a FUA write is logged when it completes; a mark when it
is sent. So the entries between two flushes are the FUA writes that completed in
that stretch, then the writes the second flush made durable, then the flush.

Two kinds of states:

- prefixes: the log replayed up to a flush, a FUA write, or a write between them
  chosen at random;
- subsets: the log replayed up to a flush (everything before it is durable), then
  every FUA write before the next flush (durable when it completed), then a random
  subset of the writes that the next flush would have made durable, as a disk with
  a volatile cache may keep any of them. They are written in log order, which is
  the order they completed in: two writes to one sector leave the old data, the
  first or the second, never the first over the second. A write that shares a
  sector with a FUA write of the same stretch is left out, since the log does not
  say which of the two came first.

The marks logged before a state's `marks_before` entry are what the world was told
before the cut: commands sent, acknowledged, executed.
"""

import itertools
import random

import log_writes

END_MARK = "dm-log-writes-end"  # the target's own, written when it is removed
EXHAUSTIVE_UP_TO = 10  # optional writes in a stretch whose subsets are all taken, in random order


class Point:
    """One state: the log replayed up to `entry`, then the `extra` entries written on top."""

    def __init__(self, entry, kinds, extra=(), marks_before=None):
        self.entry = entry
        self.kinds = kinds
        self.extra = tuple(extra)
        self.marks_before = entry if marks_before is None else marks_before

    def describe(self):
        if not self.extra:
            return f"entry {self.entry}"
        return (f"entry {self.entry} + {len(self.extra)} writes before entry "
                f"{self.marks_before} ({' '.join(map(str, self.extra))})")


def crash_points(log, extra, seed):
    """Every flush and FUA write, and `extra` writes between them chosen at random."""
    points = {}
    for entry in log.entries:
        if entry.is_crash_point():
            points.setdefault(entry.number, set()).add("fua" if entry.flags & log_writes.FUA
                                                       and not entry.flags & log_writes.FLUSH
                                                       else "flush")
    between = [e.number for e in log.entries if e.is_write() and not e.is_crash_point()]
    for number in random.Random(seed).sample(between, min(extra, len(between))):
        points.setdefault(number, set()).add("random")
    return [Point(number, kinds) for number, kinds in sorted(points.items())]


class Stretch:
    """The entries after one flush (`base`, -1 for the start) up to the next (`end`)."""

    def __init__(self, base):
        self.base = base
        self.end = None
        self.forced = []  # FUA writes: durable
        self.optional = []  # writes the next flush covers: any subset may persist
        self.left_out = []  # such writes sharing a sector with a FUA write of the stretch


def _touches(first, second):
    return (first.sector < second.sector + second.sectors
            and second.sector < first.sector + first.sectors)


def stretches(log):
    """The stretches between flushes, each with its FUA writes and the writes the
    next flush covers."""
    found = []
    current = Stretch(-1)
    for entry in log.entries:
        if entry.flags & log_writes.FLUSH:
            current.end = entry.number
            found.append(current)
            current = Stretch(entry.number)
        elif entry.flags & log_writes.MARK:
            if entry.mark == END_MARK:
                break
        elif entry.sectors > 0:
            (current.forced if entry.flags & log_writes.FUA else current.optional).append(entry)
    current.end = next((e.number for e in log.entries if e.mark == END_MARK), len(log.entries))
    found.append(current)
    for stretch in found:
        kept = [w for w in stretch.optional if not any(_touches(w, f) for f in stretch.forced)]
        stretch.left_out = [w.number for w in stretch.optional if w not in kept]
        stretch.optional = kept
    return found


def _subsets(optional, rng):
    """Distinct non-empty subsets of the optional writes, in random order: all of
    them for a few writes, else sizes drawn evenly so that nearly-none and
    nearly-all are tried as often as half."""
    numbers = [w.number for w in optional]
    if len(numbers) <= EXHAUSTIVE_UP_TO:
        every = [combination for size in range(1, len(numbers) + 1)
                 for combination in itertools.combinations(numbers, size)]
        rng.shuffle(every)
        yield from every
        return
    seen = set()
    misses = 0
    while misses < 100:
        chosen = tuple(sorted(rng.sample(numbers, rng.randint(1, len(numbers)))))
        if chosen in seen:
            misses += 1
            continue
        seen.add(chosen)
        yield chosen


def subset_points(log, budget, seed):
    """Up to `budget` subset states, shared evenly among the stretches (taken in a
    random order), none twice."""
    rng = random.Random(seed)
    pools = []
    for stretch in stretches(log):
        if stretch.optional:
            pools.append((stretch, _subsets(stretch.optional, rng)))
    rng.shuffle(pools)
    points = []
    while pools and len(points) < budget:
        for pool in list(pools):
            stretch, subsets = pool
            chosen = next(subsets, None)
            if chosen is None:
                pools.remove(pool)
                continue
            extra = sorted([w.number for w in stretch.forced] + list(chosen))
            points.append(Point(stretch.base, {"subset"}, extra, marks_before=stretch.end))
            if len(points) == budget:
                break
    return sorted(points, key=lambda point: (point.entry, point.extra))


def log_problems(log, command_ids):
    """Why the log cannot stand for the recorded run: no end mark (the recording was
    cut short, as when the log device fills up), or a command whose `cmd-`, `ack-`
    or `sent-` mark is missing or out of order."""
    problems = []
    if not log.entries or log.entries[-1].mark != END_MARK:
        problems.append(f"the log does not end with its end mark ({END_MARK}): "
                        f"{len(log.entries)} entries, {len(log.marks())} marks recorded; "
                        f"the log device may have run out of space")
    where = {}
    for number, text in log.marks():
        where.setdefault(text, number)
    missing = []
    for command_id in command_ids:
        sent, acked, executed = (where.get(f"{kind}-{command_id}") for kind in
                                 ("cmd", "ack", "sent"))
        if None in (sent, acked, executed):
            missing.append(command_id)
        elif not (sent < acked and sent < executed):
            problems.append(f"the marks of {command_id} are out of order")
    if missing:
        problems.append(f"{len(missing)} of {len(command_ids)} commands lack a cmd-, ack- or "
                        f"sent- mark in the log (first: {missing[0]})")
    return problems
