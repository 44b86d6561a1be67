/*
 * Runs one measured round of iPads against the bridge. run connects the LoadClient's iPads and
 * waits for the bridge's `clients: N` log line. It then alternates floor slices (LedgerFloor
 * samples) with command slices (batches through LoadClient), pairing each command slice's medians
 * with the floors on either side. It samples memory and waits for `clients: 0`. segments follows
 * the same connect and disconnect steps around one iPad's segments. Before each connect or
 * disconnect, the current size of the bridge's log is recorded, so that awaitClients only matches
 * lines written after that point.
 */
#include "InterleavedRound.h"

#include "BridgeLoadError.h"
#include "ProcessCpuTime.h"
#include "Summary.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace varnello::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Datagrams that are not to come would have come by then.
constexpr auto strayDatagramWait = 200ms;

} // namespace

InterleavedRound::InterleavedRound(testing::BridgeProcess& bridge, std::uint16_t port,
                                   LoadClient& client, LedgerFloor& floor, const BridgeIdle& idle,
                                   testing::FileReplacements& batches)
    : bridge_(bridge), port_(port), client_(client), floor_(floor), idle_(idle), batches_(batches) {
}

void InterleavedRound::awaitClients(int count, std::size_t from) {
    // Starting at `from` skips earlier log lines, such as the previous round's `clients: 0`.
    if (!bridge_.awaitLine("clients: " + std::to_string(count), 10s, from)) {
        throw BridgeLoadError(BridgeLoadError::Code::clientCount);
    }
}

RoundFigures InterleavedRound::run(const RoundPlan& plan, const CommandSource& next) {
    RoundFigures figures;
    figures.plan = plan;
    // Recorded before connecting so the line this connect causes cannot fall before the mark.
    const std::size_t connectMark = bridge_.errorOutputSize();
    client_.connect(
        port_, plan.iPads,
        "load-" + std::to_string(plan.iPads) + "-" +
            std::string(plan.expected == TessaroBridgeAckStatus::duplicate ? "repeated" : "new") +
            (plan.jitter.count() > 0 ? "-jittered" : ""));
    awaitClients(plan.iPads, connectMark);

    const bool withFloor = plan.floorSamplesPerSlice > 0;
    std::pair<double, double> floorBefore{0, 0};
    if (withFloor) {
        // A floor slice comes first, so every command slice has one before it and one after.
        floorBefore = floorSlice(plan, figures);
    }
    for (int slice = 0; slice < plan.slices; ++slice) {
        const auto [cue, acknowledgement] = commandSlice(plan, next, figures);
        // Rounds without a floor (warm-up, repeated commands) run their command slices back to
        // back and record no pairs.
        if (!withFloor) {
            continue;
        }
        const auto floorAfter = floorSlice(plan, figures);
        // Example: floor medians of 2.0 ms before and 3.0 ms after give 2.5 ms; this slice's
        // after-floor then serves as the next slice's before-floor.
        figures.pairs.push_back({(floorBefore.first + floorAfter.first) / 2,
                                 (floorBefore.second + floorAfter.second) / 2, cue,
                                 acknowledgement});
        floorBefore = floorAfter;
    }
    figures.memoryConnected = testing::processMemory(bridge_.pid());
    if (!withFloor) {
        // Only floorless rounds wait here, reading off datagrams that arrive within 200 ms before
        // the iPads disconnect.
        client_.drainDatagrams(strayDatagramWait);
    }
    const std::size_t disconnectMark = bridge_.errorOutputSize();
    client_.disconnect();
    awaitClients(0, disconnectMark);
    return figures;
}

std::pair<double, double> InterleavedRound::floorSlice(const RoundPlan& plan,
                                                       RoundFigures& figures) {
    floor_.refresh();
    std::vector<double> reservation;
    std::vector<double> acknowledgement;
    for (int n = 0; n < plan.floorSamplesPerSlice; ++n) {
        const auto sample = floor_.sample();
        reservation.push_back(sample.reservation);
        acknowledgement.push_back(sample.acknowledgement);
        // CPU samples go straight into the figures; the other two are also kept locally for this
        // slice's medians.
        figures.acknowledgementFloorCpu.push_back(sample.acknowledgementCpu);
    }
    figures.reservationFloor.insert(figures.reservationFloor.end(), reservation.begin(),
                                    reservation.end());
    figures.acknowledgementFloor.insert(figures.acknowledgementFloor.end(), acknowledgement.begin(),
                                        acknowledgement.end());
    return {medianOf(std::move(reservation)), medianOf(std::move(acknowledgement))};
}

std::pair<double, double> InterleavedRound::commandSlice(const RoundPlan& plan,
                                                         const CommandSource& next,
                                                         RoundFigures& figures) {
    // Only accepted commands produce datagrams, so repeated commands expect none and record no
    // cue.
    const bool datagrams = plan.expected == TessaroBridgeAckStatus::accepted;
    std::vector<std::vector<TessaroBridgeCommand>> batches;
    for (int n = 0; n < plan.batchesPerSlice; ++n) {
        // One command per iPad per batch; for example, 8 iPads with 10 batches send 80 commands
        // per slice.
        batches.push_back(next(static_cast<std::size_t>(plan.iPads)));
    }
    std::vector<double> cue;
    std::vector<double> acknowledgement;
    // Taking the count here discards earlier saves, so the take after the batches counts only this
    // slice's.
    batches_.take();
    // All commands are built before this point, so making them does not count in either CPU time
    // or the wall time.
    const ThreadCpuTimes bridgeBefore = threadCpuTimes(bridge_.pid());
    const std::int64_t clientBefore = callingThreadCpuNanoseconds();
    const auto start = Clock::now();
    for (const auto& batch : batches) {
        const auto timing = client_.runBatch(batch, plan.expected, datagrams, plan.jitter);
        figures.sendSpread.push_back(timing.sendSpread);
        for (const auto& command : timing.commands) {
            acknowledgement.push_back(command.acknowledgement);
            if (datagrams) {
                cue.push_back(command.cue);
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::int64_t clientAfter = callingThreadCpuNanoseconds();
    const ThreadCpuTimes bridgeAfter = threadCpuTimes(bridge_.pid());
    figures.commandSeconds += seconds;
    figures.bridgeBatches += batches_.take();
    figures.waves += batches.size();
    figures.clientNanoseconds += static_cast<double>(clientAfter - clientBefore);
    figures.bridgeNanoseconds += idle_.workNanoseconds(bridgeBefore, bridgeAfter, seconds);
    // Holds every bridge thread seen after the slice except idle_.queueThread; it is the set
    // passed for queueThreadNanoseconds.
    std::set<pid_t> notQueue;
    for (const auto& [thread, cpu] : bridgeAfter) {
        if (thread != idle_.queueThread) {
            notQueue.insert(thread);
        }
    }
    figures.queueThreadNanoseconds +=
        static_cast<double>(cpuNanosecondsBetween(bridgeBefore, bridgeAfter, notQueue));
    // Commands are moved into the figures in send order; the repeated round later resends a tail
    // of them in that order.
    for (auto& batch : batches) {
        figures.commands.insert(figures.commands.end(), std::make_move_iterator(batch.begin()),
                                std::make_move_iterator(batch.end()));
    }
    figures.cue.insert(figures.cue.end(), cue.begin(), cue.end());
    figures.acknowledgement.insert(figures.acknowledgement.end(), acknowledgement.begin(),
                                   acknowledgement.end());
    // Medians of this slice alone; cue is empty when no datagrams were expected.
    return {medianOf(std::move(cue)), medianOf(std::move(acknowledgement))};
}

} // namespace varnello::bench

namespace varnello::bench {

SegmentFigures InterleavedRound::segments(int segments, int commandsPerSegment,
                                          const CommandSource& next) {
    SegmentFigures figures;
    figures.segments = segments;
    figures.commandsPerSegment = commandsPerSegment;
    const std::size_t connectMark = bridge_.errorOutputSize();
    client_.connect(port_, 1, "load-segments");
    awaitClients(1, connectMark);
    // Clears the save count so that the take after the loop counts only saves during the segments.
    batches_.take();
    for (int n = 0; n < segments; ++n) {
        const auto timing = client_.runSegment(next(static_cast<std::size_t>(commandsPerSegment)));
        // Finds the earliest and latest answer in the segment. For example, answers at 4.0, 4.3
        // and 5.1 ms give a gap of 1.1 ms.
        const auto [first, last] =
            std::minmax_element(timing.commands.begin(), timing.commands.end(),
                                [](const CommandTiming& a, const CommandTiming& b) {
                                    return a.acknowledgement < b.acknowledgement;
                                });
        figures.answerGaps.push_back(last->acknowledgement - first->acknowledgement);
    }
    // Saves over all segments together, not per segment.
    figures.bridgeBatches = batches_.take();
    const std::size_t disconnectMark = bridge_.errorOutputSize();
    client_.disconnect();
    awaitClients(0, disconnectMark);
    return figures;
}

} // namespace varnello::bench
