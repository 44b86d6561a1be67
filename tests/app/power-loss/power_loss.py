#!/usr/bin/env python3
"""Power loss, device errors and slow storage under the real bridge, on real block
devices in the alsa-vm guest (alsa-vm --block).

  power_loss.py --bridge BIN crash [--commands N] [--ipads P] [--random R]
                [--subsets S] [--seed X]
      ext4 on a log-writes device; the bridge serves P iPads sending N commands;
      then every flush and FUA write of the log, R writes between them, and S
      random subsets of the writes between two flushes (crash_states.py) are
      replayed onto a fresh device, checked by fsck -p, mounted, and the bridge
      started on it and sent again every command sent before that point; each
      answer is held to the promise and to the replayed files.
  power_loss.py --bridge BIN flakey    writes fail for a few seconds under the bridge
  power_loss.py --bridge BIN delay     20 ms on every write and flush; latencies

Exit status 0 when the promise held, 1 when it did not, 77 when this machine
cannot run the checks (outside the guest, no device-mapper). With --fault the
recorded bridge runs with a preloaded fault (LedgerFaultShim.c) and --expect-violation
turns the verdict round: 0 only when the checks caught it.
"""

import argparse
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import block_devices as block  # noqa: E402
import bridge_peers as peers  # noqa: E402
import crash_states  # noqa: E402
import judgement  # noqa: E402
import log_writes  # noqa: E402
from block_devices import DEVICE_MIB  # noqa: E402
from bridge_peers import START_WAIT, Bridge, say, send_from_ipads  # noqa: E402
from judgement import Outcome, Verdicts, folder_digest, judge  # noqa: E402

LW = "varnello-pl-lw"
CHECK = "varnello-pl-check"
FAULTS = ("rename-order", "skip-folder-sync")


class Recording:
    """What the world was told during the recorded run, keyed by command identifier."""

    def __init__(self, count):
        self.commands = [(peers.new_command_id(), f"/power-loss/{n}") for n in range(count)]
        self.id_of_address = {address: command_id for command_id, address in self.commands}
        self.statuses = {}
        self.datagrams = {}  # address -> datagrams that arrived
        self.lock = threading.Lock()

    def missing_datagrams(self):
        with self.lock:
            return [a for _, a in self.commands if not self.datagrams.get(a)]


def recording_problems(recording):
    """Every command answered `accepted` and its datagram arrived exactly once; no other."""
    problems = []
    for command_id, address in recording.commands:
        status = recording.statuses.get(command_id)
        count = recording.datagrams.get(address, 0)
        if status != "accepted" or count != 1:
            problems.append(f"{address} answered {status or 'nothing'} and arrived {count} "
                            f"times in the recorded run")
    stray = sorted(set(recording.datagrams) - set(recording.id_of_address))
    if stray:
        problems.append(f"datagrams for addresses no command sent: {', '.join(stray)}")
    return problems


def fault_environment(options):
    if not options.fault:
        return None
    if not options.fault_library:
        raise block.StepFailed("--fault needs --fault-library")
    return {"LD_PRELOAD": os.path.abspath(options.fault_library),
            "VARNELLO_LEDGER_FAULT": options.fault}


def record(machine, options, bridge_binary):
    """The run whose writes are logged: the recording, the log and the image it starts from."""
    data_image = machine.image("data.img", DEVICE_MIB)
    log_image = machine.image("log.img", options.log_mib)
    data = machine.loop(data_image)
    block.make_ext4(data)
    base = os.path.join(machine.work, "base.img")
    with open(data_image, "rb") as source, open(base, "wb") as target:
        target.write(source.read())
    log_device = machine.loop(log_image)
    device = machine.create(LW, f"0 {block.sectors(data)} log-writes {data} {log_device}")
    mount_point = os.path.join(machine.work, "recorded")
    machine.mount(device, mount_point)

    recording = Recording(options.commands)

    def datagram(address, _arrival):
        command_id = recording.id_of_address.get(address)
        with recording.lock:
            recording.datagrams[address] = recording.datagrams.get(address, 0) + 1
        if command_id:
            block.mark(LW, "sent-" + command_id)

    receiver = peers.Receiver(datagram)
    config = os.path.join(machine.work, "config")
    peers.write_preferences(config, receiver.port)
    bridge = peers.Bridge(bridge_binary, os.path.join(mount_point, "data"), config,
                          fault_environment(options))
    try:
        port = bridge.await_ready(START_WAIT)
        if port is None:
            raise block.StepFailed("the bridge did not start on the recorded device:\n"
                                   + bridge.output())

        def answered(command_id, answer):
            with recording.lock:
                recording.statuses[command_id] = answer["status"]
            if answer["status"] == "accepted":
                block.mark(LW, "ack-" + command_id)

        failures = send_from_ipads(port, recording.commands, options.ipads,
                                   lambda command_id: block.mark(LW, "cmd-" + command_id),
                                   answered)
        if failures:
            raise block.StepFailed("the recorded run failed: " + "; ".join(failures))
        deadline = time.monotonic() + 10
        while recording.missing_datagrams() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)  # a datagram sent twice would arrive by now
    finally:
        bridge.stop()
        receiver.close()
    machine.unmount(mount_point)
    machine.remove(LW)
    return recording, log_image, base


def start_and_resend(bridge_binary, data_home, receiver, config, commands, outcome):
    """Starts the bridge on the rebooted device and sends the commands again."""
    outcome.started = True
    receiver.take_counts()
    bridge = Bridge(bridge_binary, data_home, config)
    answers = {}
    failures = []
    try:
        port = bridge.await_ready(START_WAIT)
        if port is None:
            bridge.stop()
            output = bridge.output()
            outcome.refusal = ("needs attention" if peers.NEEDS_ATTENTION in output
                               else "did not start:\n" + output)
            return failures

        def answered(command_id, answer):
            answers[command_id] = answer

        failures = send_from_ipads(port, commands, 1, lambda _: None, answered, in_flight=8)
        # Datagrams go out before the answer; a moment for the last ones to land.
        time.sleep(0.3)
    finally:
        bridge.stop()
    counts = receiver.take_counts()
    for command_id, address in commands:
        outcome.answers[command_id] = (answers.get(command_id, {}), counts.get(address, 0))
    return failures


def check_point(machine, bridge_binary, check_device, mount_point, receiver, config, point,
                expectations, verdicts, recording, outcomes):
    """One reboot: fsck, mount, the bridge's outcome on these files (started once per
    state of the files, again for commands sent since), judged. The outcome, or None
    when the device did not come up. A subset state is mounted without fsck: the
    kernel replays the journal then, as it does for the root file system at boot,
    at a third of the cost in the emulated guest."""
    step = time.monotonic()
    if not point.extra:
        usable, status, report = block.fsck(check_device)
        step = verdicts.spent("fsck", step)
        if not usable:
            verdicts.violation(point, f"fsck.ext4 -p failed with status {status}: {report}")
            return None
    sent_before = expectations[0]
    try:
        machine.mount(check_device, mount_point)
    except block.StepFailed as error:
        verdicts.violation(point, f"the file system did not mount: {error}")
        return None
    try:
        data_home = os.path.join(mount_point, "data")
        # The bridge starts once on each state of its files, and again only
        # for commands sent since.
        digest = folder_digest(data_home)
        if digest not in outcomes:
            outcomes[digest] = Outcome(judgement.read_files(data_home), digest)
        outcome = outcomes[digest]
        step = verdicts.spent("mount", step)
        missing = [(c, a) for c, a in recording.commands
                   if c in sent_before and c not in outcome.answers]
        if not outcome.started or (missing and outcome.refusal is None):
            verdicts.starts += 1
            missing.sort(key=lambda command: sent_before[command[0]])
            for failure in start_and_resend(bridge_binary, data_home, receiver, config,
                                            missing, outcome):
                verdicts.violation(point, failure)
        judge(point, expectations, outcome, verdicts, recording)
        step = verdicts.spent("bridge", step)
    finally:
        machine.unmount(mount_point)
        verdicts.spent("unmount", step)
    return outcome


def expectations_before(marks, position, first_ack):
    """What the world was told before the entry at `position`: the commands sent (in
    order), acknowledged, and executed; and whether no acknowledgement came yet."""
    sent_before, acked, datagram_before = {}, set(), set()
    for number, text in marks:
        if number >= position:
            break
        kind, _, command_id = text.partition("-")
        if kind == "cmd":
            sent_before.setdefault(command_id, len(sent_before))
        elif kind == "ack":
            acked.add(command_id)
        elif kind == "sent":
            datagram_before.add(command_id)
    return sent_before, acked, datagram_before, first_ack is None or position <= first_ack


def check_crash_points(machine, options, bridge_binary, recording, log, base):
    prefixes = crash_states.crash_points(log, options.random, options.seed)
    subsets = crash_states.subset_points(log, options.subsets, options.seed)
    points = sorted(prefixes + subsets, key=lambda p: (p.entry, bool(p.extra), p.extra))
    marks = log.marks()
    left_out = sum(len(s.left_out) for s in crash_states.stretches(log))
    say(f"log: {len(log.entries)} entries, {len(marks)} marks; {len(prefixes)} prefixes and "
        f"{len(subsets)} subsets (seed {options.seed}); {left_out} writes sharing a sector "
        f"with a FUA write of their stretch are left out of the subsets")
    work = os.path.join(machine.work, "replayed.img")
    with open(base, "rb") as source, open(work, "wb") as target:
        target.write(source.read())
    receiver = peers.Receiver()
    config = os.path.join(machine.work, "config-check")
    peers.write_preferences(config, receiver.port)
    mount_point = os.path.join(machine.work, "rebooted")
    verdicts = Verdicts()
    first_ack = next((number for number, text in marks if text.startswith("ack-")), None)
    replayed = os.open(work, os.O_RDWR)
    origin = machine.attach(work)
    cow = machine.attach(machine.image("cow.img", DEVICE_MIB))
    applied = -1
    outcomes = {}
    prefix_digests, subset_digests = set(), []
    previous = None
    started = time.monotonic()
    try:
        for point in points:
            if options.first_violation and verdicts.violations:
                say("stopped at the first violation (--first-violation)")
                break
            if verdicts.checked % 25 == 0:
                say(f"  {verdicts.checked}/{len(points)} points, "
                    f"{verdicts.starts} bridge starts, {len(verdicts.violations)} violations, "
                    f"{time.monotonic() - started:.0f} s")
            for kind in point.kinds:
                verdicts.kinds[kind] += 1
            verdicts.checked += 1
            step = time.monotonic()
            expectations = expectations_before(marks, point.marks_before, first_ack)
            sent_before = expectations[0]
            wrote = any(entry.sectors > 0 and not entry.flags & log_writes.MARK
                        for entry in log.entries[applied + 1:point.entry + 1])
            log.replay(replayed, applied + 1, point.entry)
            applied = max(applied, point.entry)
            if not point.extra and not wrote and previous is not None and not any(
                    c in sent_before and c not in previous.answers for c, _ in recording.commands):
                # Nothing written since the last point: the same device, fsck and files.
                judge(point, expectations, previous, verdicts, recording)
                continue
            # A fresh device for each reboot: a snapshot of the replayed image, so that
            # what fsck, the mount and the bridge write leaves the image as replayed.
            check_device = block.create_quickly(
                CHECK, f"0 {DEVICE_MIB * 2048} snapshot {origin} {cow} N 8")
            try:
                if point.extra:
                    on_top = os.open(check_device, os.O_RDWR)
                    try:
                        log.write_entries(on_top, point.extra)
                        os.fsync(on_top)
                    finally:
                        os.close(on_top)
                step = verdicts.spent("replay", step)
                outcome = check_point(machine, bridge_binary, check_device, mount_point,
                                      receiver, config, point, expectations, verdicts,
                                      recording, outcomes)
            finally:
                block.remove_quickly(CHECK)
            if not point.extra:
                previous = outcome
                if outcome:
                    prefix_digests.add(outcome.digest)
            elif outcome:
                subset_digests.append(outcome.digest)
    finally:
        os.close(replayed)
        receiver.close()
    verdicts.subset_states_new = sum(1 for d in subset_digests if d not in prefix_digests)
    return verdicts, first_ack


def report(verdicts, first_ack, recorded_seconds, check_seconds):
    attention = verdicts.needs_attention
    kinds = verdicts.kinds
    say(f"crash states: {verdicts.checked} ({kinds['flush']} flushes, with or without FUA, "
        f"{kinds['fua']} FUA-only writes, {kinds['random']} random writes between them, "
        f"{kinds['subset']} subsets of the writes between two flushes, "
        f"{verdicts.subset_states_new} of them with files no prefix left), each replayed, "
        f"checked by fsck (the subsets by the kernel's journal replay), mounted and judged; "
        f"the bridge started {verdicts.starts} times "
        f"(once per state of its files, again for commands sent since)")
    prefixes = [str(p.entry) for p in attention if not p.extra]
    say(f"starts: {verdicts.started} states served, {len(attention)} needs-attention refusals "
        f"(prefixes at entries {', '.join(prefixes) or 'none'}; "
        f"{len(attention) - len(prefixes)} subsets; first ack- mark at entry {first_ack}); "
        f"their files: " + ", ".join(f"{reason} ({count})" for reason, count
                                     in sorted(verdicts.attention_reasons.items())))
    say("answers to the resent commands, over all states: " + ", ".join(
        f"{count} {label}" for label, count in sorted(verdicts.answers.items())))
    broken_prefixes, broken_subsets = verdicts.broken()
    say(f"duplicates executed: {verdicts.duplicates_executed}, acknowledged commands lost: "
        f"{verdicts.acknowledged_lost}, answers or refusals the files do not bear out: "
        f"{verdicts.disagreements}, violations: {len(verdicts.violations)} (at "
        f"{broken_prefixes} prefix and {broken_subsets} subset states)")
    say(f"time: record {recorded_seconds:.0f} s, checks {check_seconds:.0f} s ("
        + ", ".join(f"{step} {seconds:.0f} s" for step, seconds in verdicts.seconds.items())
        + ")")
    for text in verdicts.violations[:40]:
        say("VIOLATION " + text)


def crash(machine, options, bridge_binary):
    started = time.monotonic()
    if options.fault:
        say(f"the recorded bridge runs with the fault {options.fault}")
    recording, log_path, base = record(machine, options, bridge_binary)
    recorded = time.monotonic()
    accepted = sum(1 for status in recording.statuses.values() if status == "accepted")
    say(f"recorded: {len(recording.commands)} commands from {options.ipads} iPads, "
        f"{accepted} acknowledged accepted, {sum(recording.datagrams.values())} datagrams, "
        f"{recorded - started:.0f} s")
    problems = recording_problems(recording)
    log = log_writes.Log(log_path)
    log_problems = crash_states.log_problems(log, [c for c, _ in recording.commands])
    for problem in problems + log_problems:
        say("RECORDING " + problem)
    if log_problems:
        say("the log does not hold the whole recorded run: no state is checked")
        return False
    verdicts, first_ack = check_crash_points(machine, options, bridge_binary, recording, log,
                                             base)
    report(verdicts, first_ack, recorded - started, time.monotonic() - recorded)
    if options.expect_violation:
        caught = not problems and (verdicts.acknowledged_lost + verdicts.duplicates_executed
                                   + verdicts.late_refusals) > 0
        say("the checks caught the fault" if caught else
            "expected the checks to catch the fault, and they did not")
        return caught
    return not verdicts.violations and not problems


def main(arguments):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bridge", required=True, help="the varnello-bridge binary")
    parser.add_argument("--work", help="a folder for the images (default: a temporary one)")
    modes = parser.add_subparsers(dest="mode", required=True)
    crash_mode = modes.add_parser("crash", help="log-writes replay at every crash point")
    crash_mode.add_argument("--commands", type=int, default=16)
    crash_mode.add_argument("--ipads", type=int, default=4)
    crash_mode.add_argument("--random", type=int, default=4,
                            help="writes between flushes also taken as crash points")
    crash_mode.add_argument("--subsets", type=int, default=200,
                            help="random subsets of the writes between two flushes")
    crash_mode.add_argument("--seed", type=int, default=20261211,
                            help="for the random writes and subsets")
    crash_mode.add_argument("--log-mib", type=int, default=192)
    crash_mode.add_argument("--first-violation", action="store_true",
                            help="stop the checks at the first violation")
    crash_mode.add_argument("--fault", choices=FAULTS,
                            help="record a bridge with this fault preloaded")
    crash_mode.add_argument("--fault-library", help="the preloaded fault library")
    crash_mode.add_argument("--expect-violation", action="store_true",
                            help="succeed only when the checks find a violation")
    modes.add_parser("flakey", help="a few seconds of failing writes under the bridge")
    delay_mode = modes.add_parser("delay", help="slow writes and flushes; latencies")
    delay_mode.add_argument("--milliseconds", type=int, default=20)
    delay_mode.add_argument("--commands", type=int, default=48)
    options = parser.parse_args(arguments)

    reason = block.why_unavailable()
    if reason:
        say(f"skipped: {reason}")
        return block.SKIP
    with tempfile.TemporaryDirectory(prefix="varnello-power-loss.",
                                     dir=options.work) as work:
        machine = block.Machine(work)
        try:
            if options.mode == "crash":
                ok = crash(machine, options, options.bridge)
            else:
                import storage_faults  # noqa: E402
                ok = getattr(storage_faults, options.mode)(machine, options, options.bridge)
        except (block.StepFailed, log_writes.LogFormatError) as error:
            say(f"failed: {error}")
            ok = False
        finally:
            machine.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
