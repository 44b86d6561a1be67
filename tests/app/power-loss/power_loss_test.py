#!/usr/bin/env python3
"""The power-loss harness's own judgement, on made-up outcomes: which answers at a
crash state keep the promise and agree with the replayed files, and which do not;
which states of the disk a log allows; when a recording or its log is incomplete;
which files make a state of the ledger."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bridge_peers as peers  # noqa: E402
import crash_states  # noqa: E402
import judgement  # noqa: E402
import ledger_files  # noqa: E402
import log_writes  # noqa: E402
import power_loss  # noqa: E402
from log_writes_test import entry, log_bytes, sectors_of  # noqa: E402

ACCEPTED = {"status": "accepted"}
DUPLICATE = {"status": "duplicate", "detail": "This command has already been performed."}
UNCERTAIN = {"status": "rejected", "detail": peers.UNCERTAIN}
STORAGE = {"status": "rejected", "detail": peers.STORAGE_FAILED}


def tombstones_with(command_id):
    filter_ = ledger_files.Tombstones("L", 64, 3, 10, 1, bytearray(8))
    for position in filter_.positions(command_id):
        filter_.bits[position // 8] |= 1 << (position % 8)
    return filter_


def reading_of(files):
    """The files' reading for command A: its state in the ledger file, `tombstone`
    (only in the filter), None (unknown) or `damaged`."""
    if files == "damaged":
        return ledger_files.Reading(damage="ledger file checksum")
    if files is None:
        other = tombstones_with("B")
        assert not other.contains("A")
        return ledger_files.Reading({}, other)
    if files == "tombstone":
        return ledger_files.Reading({}, tombstones_with("A"))
    return ledger_files.Reading({"A": files}, tombstones_with("A"))


class Recording:
    commands = [("A", "/a")]


def judged(answer, datagrams, marks, files, before_first_ack=False, refusal=None):
    """The verdicts for command A at one point, with the given marks before it."""
    outcome = judgement.Outcome(reading_of(files))
    outcome.refusal = refusal
    outcome.answers["A"] = (answer, datagrams)
    acked = {"A"} if "ack" in marks else set()
    sent = {"A"} if "sent" in marks else set()
    verdicts = judgement.Verdicts()
    judgement.judge(crash_states.Point(9, {"flush"}), ({"A": 0}, acked, sent, before_first_ack),
                    outcome, verdicts, Recording())
    return verdicts


class JudgeTest(unittest.TestCase):
    def test_which_answers_keep_the_promise(self):
        cases = [  # answer, datagrams, marks before the point, files, lost, doubled, ok
            (DUPLICATE, 0, {"ack", "sent"}, "executed", 0, 0, True),
            (UNCERTAIN, 0, {"ack", "sent"}, "accepted", 1, 0, False),
            (ACCEPTED, 1, {"ack", "sent"}, None, 1, 1, False),
            (UNCERTAIN, 0, {"sent"}, "accepted", 0, 0, True),
            (ACCEPTED, 1, {"sent"}, None, 0, 1, False),
            (ACCEPTED, 1, set(), None, 0, 0, True),
            (DUPLICATE, 0, set(), "executed", 0, 0, True),
            (UNCERTAIN, 0, set(), "accepted", 0, 0, True),
            (UNCERTAIN, 0, set(), "tombstone", 0, 0, True),
            (ACCEPTED, 2, set(), None, 0, 1, False),
            (ACCEPTED, 0, set(), None, 0, 0, False),
            (STORAGE, 0, set(), None, 0, 0, False),
            ({}, 0, set(), None, 0, 0, False),
        ]
        for answer, datagrams, marks, files, lost, doubled, ok in cases:
            with self.subTest(answer=answer, datagrams=datagrams, marks=marks, files=files):
                verdicts = judged(answer, datagrams, marks, files)
                self.assertEqual(verdicts.acknowledged_lost, lost)
                self.assertEqual(verdicts.duplicates_executed, doubled)
                self.assertEqual(not verdicts.violations, ok, verdicts.violations)
                self.assertEqual(verdicts.broken(), (0, 0) if ok else (1, 0))

    def test_every_answer_must_be_what_the_files_say(self):
        # Regression: a `duplicate` was taken on trust, without the files showing the
        # command executed; so was an uncertain refusal of a command the files never saw.
        cases = [  # answer, datagrams, marks before the point, files
            (DUPLICATE, 0, {"ack", "sent"}, "accepted"),
            (DUPLICATE, 0, set(), "accepted"),
            (DUPLICATE, 0, set(), None),
            (UNCERTAIN, 0, set(), None),
            (UNCERTAIN, 0, set(), "executed"),
            (ACCEPTED, 1, set(), "tombstone"),
            (ACCEPTED, 1, set(), "executed"),
        ]
        for answer, datagrams, marks, files in cases:
            with self.subTest(answer=answer, marks=marks, files=files):
                verdicts = judged(answer, datagrams, marks, files)
                self.assertEqual(verdicts.disagreements, 1, verdicts.violations)

    def test_a_refusal_must_be_of_files_that_do_not_load(self):
        early = judged({}, 0, set(), "damaged", before_first_ack=True, refusal="needs attention")
        self.assertEqual(([p.entry for p in early.needs_attention], early.violations,
                          early.started), ([9], [], 0))
        self.assertEqual(early.attention_reasons, {"ledger file checksum": 1})
        late = judged({}, 0, set(), "damaged", before_first_ack=False, refusal="needs attention")
        self.assertEqual((late.needs_attention, late.late_refusals), ([], 1))
        self.assertEqual(len(late.violations), 1)
        failed = judged({}, 0, set(), "damaged", before_first_ack=True,
                        refusal="did not start:\nno")
        self.assertEqual(len(failed.violations), 1)
        # Regression: a refusal before the first acknowledgement was never held to the files.
        loadable = judged({}, 0, set(), None, before_first_ack=True, refusal="needs attention")
        self.assertEqual((loadable.needs_attention, loadable.disagreements), ([], 1))
        served = judged(DUPLICATE, 0, set(), "damaged")
        self.assertEqual((served.started, served.disagreements), (0, 1))


class RecordingTest(unittest.TestCase):
    def test_each_command_once_not_the_totals(self):
        # Regression: the recorded run was judged by totals, so one datagram twice and
        # another never passed.
        recording = power_loss.Recording(3)
        (a, first), (b, second), (c, third) = recording.commands
        recording.statuses = {a: "accepted", b: "accepted", c: "accepted"}
        recording.datagrams = {first: 1, second: 1, third: 1}
        self.assertEqual(power_loss.recording_problems(recording), [])
        cases = [
            ({first: 2, second: 0, third: 1}, {}, [second, first]),
            ({first: 1, second: 1, third: 1, "/elsewhere": 1}, {}, ["/elsewhere"]),
            ({first: 1, second: 1, third: 1}, {b: "duplicate"}, [second]),
            ({first: 1, second: 1}, {c: None}, [third]),
        ]
        for datagrams, statuses, named in cases:
            with self.subTest(datagrams=datagrams, statuses=statuses):
                recording.datagrams = datagrams
                recording.statuses = {a: "accepted", b: "accepted", c: "accepted", **statuses}
                problems = " ".join(power_loss.recording_problems(recording))
                for address in named:
                    self.assertIn(address, problems)


class CrashPointTest(unittest.TestCase):
    def test_every_flush_and_fua_write_and_chosen_writes_between(self):
        history = [entry(0, 0, sectors_of(1)), entry(1, 0, sectors_of(1)),
                   entry(0, log_writes.FLUSH), entry(0, 0, mark="ack-A"),
                   entry(2, log_writes.FUA, sectors_of(2)),
                   entry(3, log_writes.FLUSH | log_writes.FUA, sectors_of(3)),
                   entry(1, 0, sectors_of(4))]
        with tempfile.NamedTemporaryFile() as file:
            file.write(log_bytes(history))
            file.flush()
            log = log_writes.Log(file.name)
        points = crash_states.crash_points(log, 0, seed=1)
        self.assertEqual([(p.entry, p.kinds) for p in points],
                         [(2, {"flush"}), (4, {"fua"}), (5, {"flush"})])
        every = crash_states.crash_points(log, 10, seed=1)
        self.assertEqual([p.entry for p in every if "random" in p.kinds], [0, 1, 6])


# Three stretches between flushes: two writes the first flush covers; a FUA write,
# then three writes the second flush covers, one of them on the FUA write's sector;
# one write no flush covered before the target's end mark.
STRETCHES = [
    entry(0, 0, sectors_of(1)),
    entry(1, 0, sectors_of(2)),
    entry(0, log_writes.FLUSH),
    entry(0, 0, mark="cmd-A"),
    entry(5, log_writes.FUA, sectors_of(3)),
    entry(2, 0, sectors_of(4)),
    entry(5, 0, sectors_of(5)),
    entry(3, 0, sectors_of(6)),
    entry(0, log_writes.FLUSH | log_writes.FUA, sectors_of(7)),
    entry(4, 0, sectors_of(8)),
    entry(0, 0, mark=crash_states.END_MARK),
]


class SubsetTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        path = os.path.join(self.folder, "log")
        with open(path, "wb") as file:
            file.write(log_bytes(STRETCHES))
        self.log = log_writes.Log(path)

    def test_stretches_split_durable_from_optional_writes(self):
        found = [(s.base, s.end, [w.number for w in s.forced], [w.number for w in s.optional],
                  s.left_out) for s in crash_states.stretches(self.log)]
        self.assertEqual(found, [(-1, 2, [], [0, 1], []), (2, 8, [4], [5, 7], [6]),
                                 (8, 10, [], [9], [])])

    def test_subsets_keep_every_fua_write_and_only_their_own_stretch(self):
        every = crash_states.subset_points(self.log, 100, seed=3)
        self.assertEqual(sorted((p.entry, p.extra, p.marks_before) for p in every), [
            (-1, (0,), 2), (-1, (0, 1), 2), (-1, (1,), 2),
            (2, (4, 5), 8), (2, (4, 5, 7), 8), (2, (4, 7), 8),
            (8, (9,), 10)])
        self.assertEqual({p.kinds == {"subset"} for p in every}, {True})

    def test_the_budget_is_shared_and_the_seed_repeats_it(self):
        some = crash_states.subset_points(self.log, 3, seed=3)
        self.assertEqual(sorted(p.entry for p in some), [-1, 2, 8])
        self.assertEqual([p.extra for p in crash_states.subset_points(self.log, 3, seed=3)],
                         [p.extra for p in some])
        seeds = {tuple(p.extra for p in crash_states.subset_points(self.log, 3, seed=seed))
                 for seed in range(20)}
        self.assertGreater(len(seeds), 1)

    def test_a_subset_state_is_the_flush_then_its_writes_in_log_order(self):
        device = os.path.join(self.folder, "device")
        with open(device, "wb") as file:
            file.write(bytes(512 * 6))
        descriptor = os.open(device, os.O_RDWR)
        try:
            self.log.replay(descriptor, 0, 2)
            self.log.write_entries(descriptor, (4, 7))
        finally:
            os.close(descriptor)
        with open(device, "rb") as file:
            data = file.read()
        self.assertEqual([data[n * 512] for n in range(6)], [1, 2, 0, 6, 0, 3])

    def test_marks_before_a_subset_state_run_to_the_next_flush(self):
        marks = self.log.marks()
        prefix = power_loss.expectations_before(marks, 2, first_ack=None)
        subset = power_loss.expectations_before(marks, 8, first_ack=None)
        self.assertEqual((prefix[0], subset[0]), ({}, {"A": 0}))


class LogCompletenessTest(unittest.TestCase):
    def problems(self, marks, end=True):
        history = [entry(0, 0, sectors_of(1)), entry(0, log_writes.FLUSH)]
        history += [entry(0, 0, mark=text) for text in marks]
        if end:
            history.append(entry(0, 0, mark=crash_states.END_MARK))
        with tempfile.NamedTemporaryFile() as file:
            file.write(log_bytes(history))
            file.flush()
            return " ".join(crash_states.log_problems(log_writes.Log(file.name), ["A", "B"]))

    def test_a_log_cut_short_or_missing_a_mark_is_refused(self):
        # Regression: a log device that filled up ended the log early, and the run
        # still passed on the states it held.
        whole = ["cmd-A", "cmd-B", "ack-A", "sent-A", "sent-B", "ack-B"]
        self.assertEqual(self.problems(whole), "")
        self.assertIn("end mark", self.problems(whole, end=False))
        self.assertIn("1 of 2 commands lack", self.problems(whole[:-1]))
        self.assertIn("out of order", self.problems(["ack-A"] + whole[:2] + whole[3:]))


class FolderDigestTest(unittest.TestCase):
    def test_the_state_is_every_file_but_interrupted_saves(self):
        with tempfile.TemporaryDirectory() as folder:
            ledger = os.path.join(folder, "TessaroBridge")
            os.makedirs(ledger)
            with open(os.path.join(ledger, "command-ledger.json"), "w") as file:
                file.write("{}")
            empty = judgement.folder_digest(folder)
            stray = ".command-ledger.json.0F5B7C1A-2D3E-4F50-8A9B-C0D1E2F3A4B5.tmp"
            with open(os.path.join(ledger, stray), "w") as file:
                file.write("half")
            self.assertEqual(judgement.folder_digest(folder), empty)
            with open(os.path.join(ledger, "command-ledger.json"), "w") as file:
                file.write("{ }")
            self.assertNotEqual(judgement.folder_digest(folder), empty)
            os.rename(os.path.join(ledger, "command-ledger.json"),
                      os.path.join(ledger, "command-ledger.json.old"))
            self.assertNotEqual(judgement.folder_digest(folder), empty)


if __name__ == "__main__":
    unittest.main()
