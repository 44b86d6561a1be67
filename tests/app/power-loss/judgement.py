"""The verdict at one crash state: what the bridge did on the replayed files,
held to the promise (what the world was told before the cut) and to the files
themselves (read without the bridge, ledger_files.py)."""

import hashlib
import os
import re
import time

import bridge_peers as peers
import ledger_files
from bridge_peers import say

TRACE = os.environ.get("VARNELLO_POWER_LOSS_TRACE") == "1"
KINDS = ("flush", "fua", "random", "subset")


class Verdicts:
    def __init__(self):
        self.checked = 0
        self.starts = 0
        self.kinds = dict.fromkeys(KINDS, 0)
        self.started = 0
        self.needs_attention = []
        self.attention_reasons = {}  # why the files do not load -> states
        self.duplicates_executed = 0
        self.acknowledged_lost = 0
        self.disagreements = 0  # answers or refusals the files do not bear out
        self.late_refusals = 0  # files that do not load after the first acknowledgement
        self.subset_states_new = 0  # subset states whose files no prefix left
        self.violations = []
        self.broken_states = {}  # id of a state with a violation -> whether it is a subset
        self.answers = {}
        self.seconds = {}

    def spent(self, step, since):
        """Adds the time since `since` to the step's total; now."""
        now = time.monotonic()
        self.seconds[step] = self.seconds.get(step, 0) + now - since
        if TRACE:
            say(f"    {step} {now - since:.2f} s")
        return now

    def violation(self, point, text):
        self.violations.append(f"{point.describe()}: {text}")
        self.broken_states[id(point)] = bool(point.extra)

    def broken(self):
        """(prefix states, subset states) with at least one violation."""
        subsets = sum(self.broken_states.values())
        return len(self.broken_states) - subsets, subsets

    def disagreement(self, point, text):
        self.disagreements += 1
        self.violation(point, text)


TEMPORARY = re.compile(r"^\..+\.[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.tmp$")


def folder_digest(folder):
    """SHA-256 over the names and contents of everything under the folder that the
    bridge reads at start-up: all but the temporary files of interrupted saves,
    which it only removes."""
    digest = hashlib.sha256()
    for root, folders, files in os.walk(folder):
        folders.sort()
        for name in sorted(files):
            if TEMPORARY.match(name):
                continue
            path = os.path.join(root, name)
            digest.update(os.path.relpath(path, folder).encode() + b"\0")
            with open(path, "rb") as file:
                digest.update(file.read())
        digest.update(b"\1" + root.encode())
    return digest.hexdigest()


class Outcome:
    """What the bridge did on one state of the files: its refusal, or each resent
    command's answer and datagram count; and what the files say it must do. A
    command's answer depends only on the files it was loaded from, never on the
    other commands resent with it."""

    def __init__(self, reading, digest=None):
        self.reading = reading
        self.digest = digest  # of the files, folder_digest()
        self.started = False
        self.refusal = None
        self.answers = {}  # command identifier -> (answer, datagrams)


def _label(status, detail):
    return status if status != "rejected" else f"rejected: {detail}"


def judge(point, expectations, outcome, verdicts, recording):
    """The promise at one crash state, and the bridge's agreement with its files."""
    sent_before, acked, datagram_before, before_first_ack = expectations
    reading = outcome.reading
    if outcome.refusal == "needs attention":
        if reading.loads:
            verdicts.disagreement(point, "the bridge refused files that load")
        elif before_first_ack:
            verdicts.needs_attention.append(point)
            reasons = verdicts.attention_reasons
            reasons[reading.damage] = reasons.get(reading.damage, 0) + 1
        else:
            verdicts.late_refusals += 1
            verdicts.violation(point, f"refused the ledger after the first acknowledgement "
                                      f"({reading.damage})")
        return
    if outcome.refusal:
        verdicts.violation(point, "the bridge " + outcome.refusal)
        return
    if not reading.loads:
        verdicts.disagreement(point, f"the bridge started on files it must refuse "
                                     f"({reading.damage})")
        return
    verdicts.started += 1
    for command_id, address in recording.commands:
        if command_id not in sent_before:
            continue
        answer, count = outcome.answers[command_id]
        status = answer.get("status")
        detail = answer.get("detail")
        label = _label(status, detail)
        verdicts.answers[label] = verdicts.answers.get(label, 0) + 1
        if command_id in acked and status != "duplicate":
            verdicts.acknowledged_lost += 1
            verdicts.violation(point, f"{address} was acknowledged before this point but "
                                      f"answers {label}")
        if (command_id in acked or command_id in datagram_before) and count > 0:
            verdicts.duplicates_executed += 1
            verdicts.violation(point, f"{address} had been executed before this point and "
                                      f"sent {count} datagram(s) again")
        elif count > 1:
            verdicts.duplicates_executed += 1
            verdicts.violation(point, f"{address} sent {count} datagrams")
        if status not in ("accepted", "duplicate") and not (
                status == "rejected" and detail == peers.UNCERTAIN):
            verdicts.violation(point, f"{address} answered {label}")
        if status == "accepted" and count != 1:
            verdicts.violation(point, f"{address} answered accepted but sent {count}")
        expected, expected_detail = reading.answer(command_id)
        if status != expected or (expected != "accepted" and detail != expected_detail):
            verdicts.disagreement(point, f"{address} answered {label} where its files say "
                                         f"{_label(expected, expected_detail)}")
        elif count != (1 if expected == "accepted" else 0):
            verdicts.disagreement(point, f"{address} answered {label} and sent {count} "
                                         f"datagram(s)")


def read_files(data_home):
    """The reading of the ledger's files under the bridge's data folder."""
    return ledger_files.read_folder(os.path.join(data_home, "TessaroBridge"))
