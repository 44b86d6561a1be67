// Whether a monitor that stops reading slows the cues: the real varnello-bridge,
// headless on a session bus of the run's own, with OSC forwarded to a UDP receiver
// here. Four iPads send 1,000 new cues per phase, a batch of one each every 40 ms
// (100 cues a second, so each phase lasts about 10 s), and every cue's latency to its
// OSC datagram and to its acknowledgement is taken. The phases, in this order:
//   no monitor, a monitor reading, a monitor stopped with SIGSTOP all phase long,
//   no monitor, stopped again, no monitor;
// the phases without a monitor show the noise the others are read against. After a
// stopped phase the monitor is resumed, catches up and is told how many events it
// lost; the report prints them. Every read gives up after 10 s, the run after 10
// minutes; it binds the Agent API port through the bridge, so no other bridge may
// run beside it.

#include "BridgeLaunch.h"
#include "BridgeLoadError.h"
#include "LoadClient.h"
#include "MachineDescription.h"
#include "RunLimit.h"
#include "SessionBusDaemon.h"
#include "Summary.h"
#include "WatchingMonitor.h"
#include "app/OscAddressTally.h"
#include "support/TemporaryFolder.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnello::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int iPads = 4;
constexpr int cuesPerPhase = 1000;
constexpr auto batchInterval = 40ms;
constexpr int warmUpBatches = 50;
constexpr auto runLimit = 10min;

enum class Watcher { none, reading, stopped };

struct Phase {
    Watcher watcher;
    std::vector<double> cue;
    std::vector<double> acknowledgement;
    std::optional<MonitorFigures> monitor;
};

const char* nameOf(Watcher watcher) {
    switch (watcher) {
    case Watcher::none:
        return "no monitor";
    case Watcher::reading:
        return "a monitor reading";
    case Watcher::stopped:
        return "a monitor stopped (SIGSTOP)";
    }
    return "";
}

// The next cues, /p/0, /p/1, ...
std::vector<TessaroBridgeCommand> nextCues(int& next) {
    std::vector<TessaroBridgeCommand> cues;
    for (int n = 0; n < iPads; ++n) {
        cues.push_back(TessaroBridgeCommand{
            Uuid::random(), TessaroBridgePayload::osc("/p/" + std::to_string(next++))});
    }
    return cues;
}

// `batches` batches, one every batchInterval (at once when the last took longer).
void sendPaced(LoadClient& client, int batches, int& next, Phase* phase) {
    auto due = Clock::now();
    for (int b = 0; b < batches; ++b) {
        std::this_thread::sleep_until(due);
        due += batchInterval;
        const auto timing = client.runBatch(nextCues(next), TessaroBridgeAckStatus::accepted, true);
        if (phase == nullptr) {
            continue;
        }
        for (const auto& command : timing.commands) {
            phase->cue.push_back(command.cue);
            phase->acknowledgement.push_back(command.acknowledgement);
        }
    }
}

Phase runPhase(Watcher watcher, const BridgeLaunch& launch, const std::filesystem::path& folder,
               LoadClient& client, int& next, int number) {
    Phase phase{watcher, {}, {}, std::nullopt};
    std::optional<WatchingMonitor> monitor;
    if (watcher != Watcher::none) {
        monitor.emplace(launch, folder / ("monitor-" + std::to_string(number) + ".jsonl"));
        if (watcher == Watcher::stopped) {
            monitor->pause();
        }
    }
    sendPaced(client, cuesPerPhase / iPads, next, &phase);
    if (monitor) {
        if (watcher == Watcher::stopped) {
            monitor->resume();
        }
        phase.monitor = monitor->stop();
    }
    return phase;
}

void print(const MachineDescription& machine, const std::vector<Phase>& phases, double seconds) {
    std::printf("# A stopped monitor and the cues' latency\n\n"
                "%u processors (%s), Linux %s, data on %s; %s.\n"
                "%d iPads on 127.0.0.1, a batch of one new OSC cue each every %lld ms; %d cues "
                "per phase. Cue: from sending a command to its OSC datagram; ack: to its "
                "acknowledgement. Times in ms.\n\n",
                machine.processors, machine.cpuModel.c_str(), machine.kernel.c_str(),
                machine.fileSystem.c_str(), machine.date.c_str(), iPads,
                static_cast<long long>(batchInterval.count()), cuesPerPhase);
    std::printf("| phase | watcher | cue median | cue p99 | cue max | ack median | ack p99 | "
                "ack max | monitor's events | lost, told to it |\n"
                "| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
    for (std::size_t n = 0; n < phases.size(); ++n) {
        const Phase& phase = phases[n];
        const Summary cue = summarise(phase.cue);
        const Summary acknowledgement = summarise(phase.acknowledgement);
        std::string events = "-";
        std::string lost = "-";
        if (phase.monitor) {
            events = std::to_string(phase.monitor->events);
            lost = std::to_string(phase.monitor->lost);
        }
        std::printf("| %zu | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %s | %s |\n", n + 1,
                    nameOf(phase.watcher), cue.median, cue.p99, cue.maximum, acknowledgement.median,
                    acknowledgement.p99, acknowledgement.maximum, events.c_str(), lost.c_str());
    }
    // The cue medians of each kind of phase, in order.
    const auto medians = [&phases](Watcher watcher) {
        std::string shown;
        for (const Phase& phase : phases) {
            if (phase.watcher == watcher) {
                char median[32];
                std::snprintf(median, sizeof median, "%s%.2f", shown.empty() ? "" : ", ",
                              summarise(phase.cue).median);
                shown += median;
            }
        }
        return shown;
    };
    std::printf("\nCue medians: with no monitor %s ms; with a monitor reading %s ms; with a "
                "stopped one %s",
                medians(Watcher::none).c_str(), medians(Watcher::reading).c_str(),
                medians(Watcher::stopped).c_str());
    std::printf(" ms.\nEvery acknowledgement was `accepted` for its own command and every cue's "
                "datagram came exactly once. The run took %.0f s.\n",
                seconds);
}

int run(const std::string& binary) {
    const auto started = Clock::now();
    RunLimit limit(std::chrono::duration_cast<std::chrono::seconds>(runLimit));
    testing::TemporaryFolder folder;
    LoadClient client;
    const SessionBusDaemon sessionBus(folder.path());
    limit.watchSessionBus(sessionBus.pid());
    const BridgeLaunch launch{binary, folder.path() / "data", folder.path() / "config",
                              sessionBus.address()};
    testing::writeOscForwardingPreferences(launch.configHome / "TessaroBridge" / "preferences.json",
                                           client.oscPort());
    const MachineDescription machine = MachineDescription::of(folder.path());

    auto bridge = launch.start();
    limit.watch(bridge->pid());
    const std::uint16_t port = awaitReady(*bridge);
    client.connect(port, iPads, "pause");
    int next = 0;
    sendPaced(client, warmUpBatches, next, nullptr);

    std::vector<Phase> phases;
    int number = 0;
    for (const Watcher watcher : {Watcher::none, Watcher::reading, Watcher::stopped, Watcher::none,
                                  Watcher::stopped, Watcher::none}) {
        phases.push_back(runPhase(watcher, launch, folder.path(), client, next, ++number));
    }
    client.disconnect();
    stopBridge(*bridge);
    limit.watch(-1);
    print(machine, phases, std::chrono::duration<double>(Clock::now() - started).count());
    return 0;
}

} // namespace
} // namespace varnello::bench

int main(int argc, char** argv) {
    std::string binary = VARNELLO_BRIDGE_BINARY;
    if (argc == 3 && std::string(argv[1]) == "--bridge") {
        binary = argv[2];
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: bridge_monitor_report [--bridge PATH]\n");
        return 2;
    }
    try {
        return varnello::bench::run(binary);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bridge_monitor_report: %s\n", error.what());
        return 1;
    }
}
