/*
 * Writes the load report as Markdown from one ReportFigures: print emits the machine description,
 * latency table, time split, per-slice ratios, own work, memory and start-up, then the goals, in
 * that order. The anonymous helpers derive per-command and per-pair figures, and round looks up a
 * round by its iPad count so sections for absent rounds are skipped. The goal constants decide
 * each "met" or "NOT met" verdict.
 */
#include "ReportPrinter.h"

#include "Summary.h"

#include <algorithm>

namespace varnello::bench {

namespace {

// Largest median cue-to-reservation-floor ratio accepted for 1 iPad.
constexpr double cueGoal = 1.15;
// Largest median ack-to-ack-floor ratio accepted for 8 iPads.
constexpr double acknowledgementGoal = 1.3;
constexpr double ownWorkGoalMicroseconds = 100;
constexpr double startUpGoalMilliseconds = 100;
constexpr double cycleGrowthGoalMebibytes = 1;
// Values per wrapped line in the slice-pair section.
constexpr std::size_t slicesPerLine = 20;

// 1,048,576 bytes gives 1.0 MiB.
double mebibytes(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// One ratio per slice pair, in the order the pairs were recorded.
std::vector<double> cueRatios(const RoundFigures& round) {
    std::vector<double> ratios;
    for (const auto& pair : round.pairs) {
        ratios.push_back(pair.cueRatio());
    }
    return ratios;
}

std::vector<double> acknowledgementRatios(const RoundFigures& round) {
    std::vector<double> ratios;
    for (const auto& pair : round.pairs) {
        ratios.push_back(pair.acknowledgementRatio());
    }
    return ratios;
}

// Nanoseconds to microseconds, spread over the round's commands: 2,000,000 ns over 40 commands
// gives 50 us; a round without commands gives 0 rather than dividing by zero.
double perCommandMicroseconds(double nanoseconds, const RoundFigures& round) {
    return round.commands.empty()
               ? 0
               : nanoseconds / 1000.0 / static_cast<double>(round.commands.size());
}

const char* verdict(bool met) {
    return met ? "met" : "NOT met";
}

} // namespace

ReportPrinter::ReportPrinter(const ReportFigures& figures, std::FILE* out)
    : figures_(figures), out_(out) {}

void ReportPrinter::print() {
    printMachine();
    printLatency();
    printSplit();
    printSlices();
    printOwnWork();
    printMemoryAndStartUp();
    printGoals();
}

// The first round whose plan has this many iPads, or nullptr, which makes the caller skip its
// line.
const RoundFigures* ReportPrinter::round(int iPads) const {
    const auto found =
        std::find_if(figures_.rounds.begin(), figures_.rounds.end(),
                     [iPads](const RoundFigures& round) { return round.plan.iPads == iPads; });
    return found == figures_.rounds.end() ? nullptr : &*found;
}

// The repeated round's commands are all duplicates that send no datagram, so the cost of one OSC
// output, measured separately, is added to its per-command CPU time.
double ReportPrinter::ownWorkMicroseconds() const {
    return perCommandMicroseconds(figures_.repeated.bridgeNanoseconds, figures_.repeated) +
           figures_.oscOutputMicroseconds;
}

// Idle thread figures are kept in nanoseconds per second and printed in microseconds per second.
void ReportPrinter::printMachine() {
    const auto& machine = figures_.machine;
    std::fprintf(out_,
                 "# Varnello Bridge load report\n\n"
                 "- date: %s; run took %.0f s\n"
                 "- machine: %u CPUs, %s; Linux %s\n"
                 "- data folder's file system: %s\n"
                 "- bridge: %s\n"
                 "- each round: a floor slice (%d floor samples), then command slices (%d "
                 "batches; a batch is one command from every iPad, sent together, and all "
                 "their answers and datagrams) each followed by a floor slice\n"
                 "- ledger at the end: %zu entries, ledger file %zu bytes, tombstone file %zu "
                 "bytes\n"
                 "- idle bridge: %zu periodic thread(s) at %.0f us/s left out of CPU figures; "
                 "the other threads' %.0f us/s subtracted\n\n",
                 machine.date.c_str(), figures_.seconds, machine.processors,
                 machine.cpuModel.c_str(), machine.kernel.c_str(), machine.fileSystem.c_str(),
                 figures_.bridge.c_str(), figures_.floorSamplesPerSlice, figures_.batchesPerSlice,
                 figures_.ledgerEntries, figures_.ledgerBytes, figures_.tombstoneBytes,
                 figures_.idle.periodicThreads.size(),
                 figures_.idle.periodicNanosecondsPerSecond / 1000.0,
                 figures_.idle.otherNanosecondsPerSecond / 1000.0);
}

// The header names 15 columns; each row format below must print the same count.
void ReportPrinter::printLatency() {
    std::fprintf(out_,
                 "## Latency, ms\n\n"
                 "Cue: command sent to its OSC datagram received here. Ack: command sent to its "
                 "acknowledgement received. Reservation floor: the tombstone file's SHA-256 and "
                 "save plus the ledger file's checksum and save; ack floor: that plus one more "
                 "ledger file save with its checksum (the ledger's own writeAtomically, in this "
                 "process, on bytes of the ledger's current sizes). Ratios: the median over the "
                 "slices of (the slice's median latency / the median floor of the floor slices "
                 "on either side).\n\n"
                 "| iPads | commands | acks/s | cue median | cue p99 | cue max | ack median | "
                 "ack p99 | ack max | res. floor median | res. floor p99 | ack floor median | "
                 "ack floor p99 | cue / res. floor | ack / ack floor |\n"
                 "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | "
                 "---: | ---: | ---: | ---: |\n");
    // The two ratio columns are the median of per-slice ratios, not the ratio of the medians.
    for (const auto& round : figures_.rounds) {
        const Summary cue = summarise(round.cue);
        const Summary acknowledgement = summarise(round.acknowledgement);
        const Summary reservation = summarise(round.reservationFloor);
        const Summary acknowledgementFloor = summarise(round.acknowledgementFloor);
        std::fprintf(out_,
                     "| %d | %zu | %.0f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | "
                     "%.2f | %.2f | %.2f | %.2f |\n",
                     round.plan.iPads, round.commands.size(), round.acknowledgementsPerSecond(),
                     cue.median, cue.p99, cue.maximum, acknowledgement.median, acknowledgement.p99,
                     acknowledgement.maximum, reservation.median, reservation.p99,
                     acknowledgementFloor.median, acknowledgementFloor.p99,
                     medianOf(cueRatios(round)), medianOf(acknowledgementRatios(round)));
    }
    // The repeated round has no cue and no floor figures, so only the ack columns are filled and
    // the rest print as dashes.
    const auto& repeated = figures_.repeated;
    const Summary acknowledgement = summarise(repeated.acknowledgement);
    std::fprintf(out_,
                 "| %d, repeated (all `duplicate`, no datagram) | %zu | %.0f | - | - | - | %.2f "
                 "| %.2f | %.2f | - | - | - | - | - | - |\n\n",
                 repeated.plan.iPads, repeated.commands.size(),
                 repeated.acknowledgementsPerSecond(), acknowledgement.median, acknowledgement.p99,
                 acknowledgement.maximum);
}

void ReportPrinter::printSplit() {
    const double ownWork = ownWorkMicroseconds();
    std::fprintf(
        out_,
        "## Where the time goes\n\n"
        "Medians in ms, but CPU per command in us. Above the floor: cue median less reservation "
        "floor median, "
        "ack median less ack floor median. The bridge's own work per batch is its own work per "
        "command (below) times the iPads; what remains above the floor besides it is waiting "
        "(the batch hold, thread wake-ups, the client's sending). Send spread: first to last "
        "send of a batch here. Bridge CPU: its threads over the command slices, ledger "
        "included; the ack floor's CPU is this process's, in one ack floor sample (digest, "
        "checksums, encoding, the saves' system calls), which the bridge cannot do without.\n\n"
        "| iPads | cue above floor | ack above floor | own work per batch | cue: remaining wait "
        "| send spread | bridge CPU per batch | ack floor CPU | bridge CPU per batch less ack "
        "floor CPU | bridge CPU us/cmd | server queue thread us/cmd | client CPU us/cmd | "
        "client share of a core |\n"
        "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | "
        "---: |\n");
    for (const auto& round : figures_.rounds) {
        // Difference of medians, in milliseconds.
        const double cueAbove = medianOf(round.cue) - medianOf(round.reservationFloor);
        const double acknowledgementAbove =
            medianOf(round.acknowledgement) - medianOf(round.acknowledgementFloor);
        // Microseconds per command times iPads, divided by 1000, gives milliseconds per batch: 60
        // us with 8 iPads is 0.48 ms.
        const double ownPerBatch = ownWork * round.plan.iPads / 1000.0;
        const double bridgePerCommand = perCommandMicroseconds(round.bridgeNanoseconds, round);
        // Converted in the same way as ownPerBatch, so the two compare directly.
        const double bridgePerBatch = bridgePerCommand * round.plan.iPads / 1000.0;
        // Subtracted from bridgePerBatch as it stands.
        const double floorCpu = medianOf(round.acknowledgementFloorCpu);
        // Client CPU in seconds over the command slices' wall time, as a percentage: 0.5 s of CPU
        // over 2 s is 25%.
        std::fprintf(
            out_,
            "| %d | %.2f | %.2f | %.2f | %.2f | %.3f | %.2f | %.2f | %.2f | %.0f | %.0f | %.0f | "
            "%.0f%% |\n",
            round.plan.iPads, cueAbove, acknowledgementAbove, ownPerBatch, cueAbove - ownPerBatch,
            medianOf(round.sendSpread), bridgePerBatch, floorCpu, bridgePerBatch - floorCpu,
            bridgePerCommand, perCommandMicroseconds(round.queueThreadNanoseconds, round),
            perCommandMicroseconds(round.clientNanoseconds, round),
            100.0 * round.clientNanoseconds / 1e9 / round.commandSeconds);
    }
    // The repeated row has only the send spread and CPU columns; the latency-derived columns print
    // as dashes.
    const auto& repeated = figures_.repeated;
    std::fprintf(
        out_,
        "| %d, repeated | - | - | - | - | %.3f | - | - | - | %.0f | %.0f | %.0f | %.0f%% |\n\n",
        repeated.plan.iPads, medianOf(repeated.sendSpread),
        perCommandMicroseconds(repeated.bridgeNanoseconds, repeated),
        perCommandMicroseconds(repeated.queueThreadNanoseconds, repeated),
        perCommandMicroseconds(repeated.clientNanoseconds, repeated),
        100.0 * repeated.clientNanoseconds / 1e9 / repeated.commandSeconds);
}

void ReportPrinter::printSlices() {
    std::fprintf(
        out_, "## Slice pairs\n\nPer round, slice by slice: cue / reservation floor, "
              "then ack / ack floor, then the slice's reservation floor and its cue median above "
              "that floor (ms). A constant cost above the floor weighs more in the "
              "ratio when the disk is fast.\n\n");
    for (const auto& round : figures_.rounds) {
        const auto cue = cueRatios(round);
        const auto acknowledgement = acknowledgementRatios(round);
        // Prints a label, then, when there are values, their median, minimum and maximum, then the
        // values themselves wrapped every slicesPerLine.
        const auto printRow = [&](const char* what, const std::vector<double>& values) {
            std::fprintf(out_, "    %2d iPads %-9s", round.plan.iPads, what);
            if (!values.empty()) {
                // Guarded by the empty check, since minmax_element on an empty range returns end,
                // which must not be dereferenced.
                const auto [least, most] = std::minmax_element(values.begin(), values.end());
                std::fprintf(out_, " median %.2f, min %.2f, max %.2f:", medianOf(values), *least,
                             *most);
            }
            for (std::size_t n = 0; n < values.size(); ++n) {
                // True at n = 0 as well, so the first value already starts on a fresh indented
                // line.
                if (n % slicesPerLine == 0) {
                    std::fprintf(out_, "\n       ");
                }
                std::fprintf(out_, " %5.2f", values[n]);
            }
            std::fprintf(out_, "\n");
        };
        std::vector<double> floors;
        std::vector<double> above;
        // Per slice: its reservation floor and how far its cue median lies above that floor.
        for (const auto& pair : round.pairs) {
            floors.push_back(pair.reservationFloor);
            above.push_back(pair.cue - pair.reservationFloor);
        }
        printRow("cue", cue);
        printRow("ack", acknowledgement);
        printRow("floor ms", floors);
        printRow("above ms", above);
    }
    std::fprintf(out_, "\n");
}

void ReportPrinter::printOwnWork() {
    const auto& repeated = figures_.repeated;
    const double repeatedMicroseconds =
        perCommandMicroseconds(repeated.bridgeNanoseconds, repeated);
    std::fprintf(out_,
                 "## The bridge's own work per command\n\n"
                 "%.0f us on a repeated command (receive, decode, dispatch, ledger look-up, "
                 "encode, send; its CPU time over the repeated round) + %.0f us for one OSC "
                 "output (preferences read and OSCForwarder, measured in this process) = %.0f "
                 "us.\n\n",
                 repeatedMicroseconds, figures_.oscOutputMicroseconds, ownWorkMicroseconds());
    // Present only when --monitor was given.
    if (const auto& monitor = figures_.monitor) {
        std::fprintf(out_,
                     "A monitor (`varnello-bridge monitor --json`, to a file) watched the bridge "
                     "all along: %llu events received, %llu lost.\n\n",
                     static_cast<unsigned long long>(monitor->events),
                     static_cast<unsigned long long>(monitor->lost));
    } else {
        std::fprintf(out_, "No monitor watched the bridge.\n\n");
    }
}

void ReportPrinter::printMemoryAndStartUp() {
    const auto& hostile = figures_.hostile;
    std::fprintf(out_,
                 "## Resident memory, MiB\n\n"
                 "| when | VmRSS | VmHWM |\n| --- | ---: | ---: |\n"
                 "| idle after start | %.1f | %.1f |\n",
                 mebibytes(figures_.idleMemory.resident), mebibytes(figures_.idleMemory.peak));
    // The connected-memory row appears only when a 32-iPad round was run.
    if (const auto* thirtyTwo = round(32)) {
        std::fprintf(out_, "| 32 iPads connected, after their last batch | %.1f | %.1f |\n",
                     mebibytes(thirtyTwo->memoryConnected.resident),
                     mebibytes(thirtyTwo->memoryConnected.peak));
    }
    std::fprintf(out_,
                 "| before %d connect-and-close cycles | %.1f | %.1f |\n"
                 "| a second after them | %.1f | %.1f |\n",
                 hostile.connectAndCloseCycles, mebibytes(hostile.beforeCycles.resident),
                 mebibytes(hostile.beforeCycles.peak), mebibytes(hostile.afterCycles.resident),
                 mebibytes(hostile.afterCycles.peak));
    std::fprintf(out_,
                 "| %d silent connections, %d stalled maximal frames, at the end of a flood of "
                 "%zu unread commands (%zu of their datagrams came) | %.1f | %.1f |\n"
                 "| a second after they all closed | %.1f | %.1f |\n\n",
                 hostile.silentConnections, hostile.stalledConnections, hostile.floodedCommands,
                 figures_.floodDatagrams, mebibytes(hostile.withPeers.resident),
                 mebibytes(hostile.withPeers.peak), mebibytes(hostile.afterClose.resident),
                 mebibytes(hostile.afterClose.peak));
    const auto& startUp = figures_.startUp;
    // Start-up times in milliseconds, one per sample.
    const Summary time = summarise(startUp.milliseconds);
    std::fprintf(out_,
                 "## Start-up on a full ledger\n\n"
                 "%zu entries (ledger file %zu bytes), tombstone file %zu bytes; spawn to the "
                 "ready line, %zu samples: median %.1f ms, max %.1f ms.\n\n",
                 startUp.entries, startUp.ledgerBytes, startUp.tombstoneBytes,
                 startUp.milliseconds.size(), time.median, time.maximum);
}

void ReportPrinter::printGoals() {
    std::fprintf(out_, "## Goals\n\n");
    // Each goal line for a round is skipped when that round is missing from the figures.
    if (const auto* one = round(1)) {
        const double ratio = medianOf(cueRatios(*one));
        std::fprintf(out_, "- 1 iPad, cue median <= %.2f x reservation floor: %.2f, %s\n", cueGoal,
                     ratio, verdict(ratio <= cueGoal));
        // The extra line, only on a missed goal, gives the absolute gap behind the ratio.
        if (ratio > cueGoal) {
            std::fprintf(out_,
                         "  (%.2f ms above the floor; see the 1-iPad row of \"Where the "
                         "time goes\")\n",
                         medianOf(one->cue) - medianOf(one->reservationFloor));
        }
    }
    if (const auto* eight = round(8)) {
        const double ratio = medianOf(acknowledgementRatios(*eight));
        std::fprintf(out_, "- 8 iPads, ack median <= %.2f x ack floor: %.2f, %s\n",
                     acknowledgementGoal, ratio, verdict(ratio <= acknowledgementGoal));
        if (ratio > acknowledgementGoal) {
            std::fprintf(out_,
                         "  (%.2f ms above the floor; see the 8-iPad row of \"Where the "
                         "time goes\")\n",
                         medianOf(eight->acknowledgement) - medianOf(eight->acknowledgementFloor));
        }
    }
    const double ownWork = ownWorkMicroseconds();
    // Own work and start-up must stay strictly under their goals, while the ratios and memory
    // growth may equal theirs.
    std::fprintf(out_, "- own work < %.0f us per command: %.0f us, %s\n", ownWorkGoalMicroseconds,
                 ownWork, verdict(ownWork < ownWorkGoalMicroseconds));
    const auto& hostile = figures_.hostile;
    // Resident memory after the cycles minus before, in MiB; it can be negative, and %+.2f prints
    // its sign.
    const double cycleGrowth =
        mebibytes(hostile.afterCycles.resident) - mebibytes(hostile.beforeCycles.resident);
    std::fprintf(out_,
                 "- %d connect-and-close cycles leave resident memory within %.0f MiB: %+.2f "
                 "MiB, %s\n",
                 hostile.connectAndCloseCycles, cycleGrowthGoalMebibytes, cycleGrowth,
                 verdict(cycleGrowth <= cycleGrowthGoalMebibytes));
    const double startUp = medianOf(figures_.startUp.milliseconds);
    std::fprintf(out_, "- start-up on a full ledger < %.0f ms: median %.1f ms, %s\n",
                 startUpGoalMilliseconds, startUp, verdict(startUp < startUpGoalMilliseconds));
    std::fprintf(out_, "\nChecks passed: every acknowledgement named its command with the "
                       "expected status, every cue's datagram came exactly once and no other; "
                       "the bridge exited with status 0.\n");
}

} // namespace varnello::bench
