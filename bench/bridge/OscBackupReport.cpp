// OSC backup destinations in the real varnello-bridge program, headless, with its
// data and configuration in a fresh folder under /tmp. First the skew between the
// main destination's datagram (127.0.0.1) and two backups' (127.0.0.2, 127.0.0.3)
// over 1,000 cues, every cue checked to arrive once at each, byte for byte, in
// order. Then the cue latency to the main destination (from the command leaving
// the iPad to the datagram's arrival) with and without a backup named
// nohost.invalid whose lookup fails, and with and without one whose lookup never
// returns (a preloaded resolver that hangs): one bridge for each pair, the backup
// added and removed between slices of cues with `varnello-bridge osc backup`
// over a private session bus, so that both sides of a pair meet the machine in
// the same state. The ledger lies on a memory file system where there is one,
// so that the disk's flushes do not bury a difference of microseconds. The time
// each bridge takes to stop is printed too.
//
// Arrival times are the kernel's receive stamps (SO_TIMESTAMPNS). One iPad sends
// one cue at a time and waits for its acknowledgement. Every wait gives up after
// 10 s, the whole run after 10 minutes; it binds the Agent API port through the
// bridge, so no other bridge may run in the same network namespace.

#include "BridgeLaunch.h"
#include "BridgeLoadError.h"
#include "LoadIPad.h"
#include "RunLimit.h"
#include "StampedReceiver.h"
#include "Summary.h"
#include "app/BridgeProcess.h"
#include "app/ChildProcess.h"
#include "support/TemporaryFolder.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnello::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto runLimit = 10min;
constexpr int skewCues = 1000;
constexpr int sliceCues = 25;
// The first cues after a change meet cold caches; left out of the figures.
constexpr int warmUpCues = 5;
constexpr int waitMilliseconds = 10000;

struct Options {
    std::string bridge = VARNELLO_BRIDGE_BINARY;
    int slices = 40;
    bool quick = false;
};

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int n = 1; n < argc; ++n) {
        const std::string_view argument = argv[n];
        if (argument == "--quick") {
            options.quick = true;
            options.slices = 4;
        } else if (argument == "--bridge" && n + 1 < argc) {
            options.bridge = argv[++n];
        } else {
            std::fprintf(stderr, "usage: osc_backup_report [--bridge PATH] [--quick]\n");
            return std::nullopt;
        }
    }
    return options;
}

// How the backups of one bridge run are set up.
struct Setup {
    const char* name;
    std::vector<std::pair<std::string, std::uint16_t>> backups;
    // Lookups under .invalid never return.
    bool hangingResolver = false;
};

void writePreferences(const std::filesystem::path& file, std::uint16_t mainPort,
                      const Setup& setup) {
    nlohmann::json backups = nlohmann::json::array();
    for (const auto& [host, port] : setup.backups) {
        backups.push_back({{"host", host}, {"port", port}});
    }
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << nlohmann::json{
        {"oscForwardingEnabled", true},
        {"oscForwardingHost", "127.0.0.1"},
        {"oscForwardingPort", mainPort},
        {"oscBackupDestinations",
         backups}}.dump(2);
}

// A private session bus for the bridge and the commands that change it, stopped
// by its pid.
class SessionBus {
public:
    explicit SessionBus(const std::filesystem::path& folder)
        : address_("unix:path=" + (folder / "bus").string()),
          daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                   "--address=" + address_, "--print-address=1"},
                  {}, folder / "bus.log") {
        if (!daemon_.waitForOutput("unix:path=", std::chrono::milliseconds(waitMilliseconds))) {
            throw BridgeLoadError(BridgeLoadError::Code::spawn);
        }
    }

    const std::string& address() const noexcept { return address_; }

private:
    std::string address_;
    testing::ChildProcess daemon_;
};

// A bridge started for one setup, with one iPad connected to it.
class BridgeRun {
public:
    BridgeRun(const Options& options, const std::filesystem::path& folder, const Setup& setup,
              std::uint16_t mainPort, RunLimit& limit, const std::string& busAddress = {})
        : limit_(limit), binary_(options.bridge), folder_(folder) {
        const BridgeLaunch launch{options.bridge, folder / "data", folder / "config"};
        writePreferences(launch.configHome / "TessaroBridge" / "preferences.json", mainPort, setup);
        environment_ = {{"XDG_DATA_HOME", launch.dataHome.string()},
                        {"XDG_CONFIG_HOME", launch.configHome.string()},
                        {"DBUS_SESSION_BUS_ADDRESS", busAddress}};
        auto environment = environment_;
        if (setup.hangingResolver) {
            environment["LD_PRELOAD"] = VARNELLO_BLOCKING_LOOKUP_SHIM;
        }
        try {
            bridge_ = std::make_unique<testing::BridgeProcess>(
                options.bridge, std::vector<std::string>{"--headless"}, environment);
        } catch (const std::system_error&) {
            throw BridgeLoadError(BridgeLoadError::Code::spawn);
        }
        limit_.watch(bridge_->pid());
        iPad_ = std::make_unique<LoadIPad>(awaitReady(*bridge_), "backup-report");
    }

    // `varnello-bridge osc backup add|remove HOST:PORT`, which the bridge applies
    // before the command ends. Throws BridgeLoadError(spawn) when it fails.
    void changeBackup(const std::string& action, const std::string& destination) {
        testing::ChildProcess::Environment environment;
        environment.set = environment_;
        const auto status = testing::runToEnd({binary_, "osc", "backup", action, destination},
                                              environment, folder_ / "osc-backup.log",
                                              std::chrono::milliseconds(waitMilliseconds));
        if (status != 0) {
            std::fprintf(stderr, "osc_backup_report: osc backup %s %s: %s", action.c_str(),
                         destination.c_str(),
                         testing::readFile(folder_ / "osc-backup.log").c_str());
            throw BridgeLoadError(BridgeLoadError::Code::spawn);
        }
    }

    ~BridgeRun() { limit_.watch(-1); }

    BridgeRun(const BridgeRun&) = delete;
    BridgeRun& operator=(const BridgeRun&) = delete;

    // Sends one OSC command and waits for its acknowledgement, which must accept
    // it. When the command left, CLOCK_REALTIME.
    std::int64_t cue(const std::string& address) {
        const TessaroBridgeCommand command{Uuid::random(), TessaroBridgePayload::osc(address)};
        const std::int64_t sent = realtimeNanoseconds();
        iPad_->send(command);
        const auto deadline = Clock::now() + std::chrono::milliseconds(waitMilliseconds);
        while (Clock::now() < deadline) {
            pollfd descriptor{iPad_->descriptor(), POLLIN, 0};
            ::poll(&descriptor, 1, 100);
            for (const TessaroBridgeMessage& message : iPad_->readAvailable()) {
                const auto* answer = message.bodyIf<TessaroBridgeAcknowledgement>();
                if (answer == nullptr || answer->commandID != command.id ||
                    answer->status != TessaroBridgeAckStatus::accepted) {
                    throw BridgeLoadError(BridgeLoadError::Code::wrongAnswer);
                }
                return sent;
            }
        }
        throw BridgeLoadError(BridgeLoadError::Code::noAcknowledgement);
    }

    // Seconds from SIGTERM to its exit.
    double stop() {
        iPad_.reset();
        const auto start = Clock::now();
        stopBridge(*bridge_);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    RunLimit& limit_;
    std::string binary_;
    std::filesystem::path folder_;
    std::map<std::string, std::string> environment_;
    std::unique_ptr<testing::BridgeProcess> bridge_;
    std::unique_ptr<LoadIPad> iPad_;
};

StampedDatagram expectDatagram(StampedReceiver& receiver, const std::string& address) {
    auto datagram = receiver.receive(waitMilliseconds);
    if (!datagram) {
        std::fprintf(stderr, "osc_backup_report: %s missed %s\n", receiver.address().c_str(),
                     address.c_str());
        throw BridgeLoadError(BridgeLoadError::Code::missingDatagram);
    }
    const std::string carried(
        reinterpret_cast<const char*>(datagram->bytes.data()),
        ::strnlen(reinterpret_cast<const char*>(datagram->bytes.data()), datagram->bytes.size()));
    if (carried != address) {
        std::fprintf(stderr, "osc_backup_report: %s got %s for %s\n", receiver.address().c_str(),
                     carried.c_str(), address.c_str());
        throw BridgeLoadError(BridgeLoadError::Code::unexpectedDatagram);
    }
    return std::move(*datagram);
}

void expectNothingMore(StampedReceiver& receiver) {
    if (receiver.receive(200)) {
        throw BridgeLoadError(BridgeLoadError::Code::repeatedDatagram);
    }
}

double microseconds(std::int64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1000.0;
}

void printSummary(const char* label, const std::vector<double>& values) {
    const Summary summary = summarise(values);
    std::printf("  %-34s median %8.1f  p99 %8.1f  max %8.1f  (n = %zu)\n", label, summary.median,
                summary.p99, summary.maximum, values.size());
}

int run(const Options& options) {
    RunLimit limit(std::chrono::duration_cast<std::chrono::seconds>(runLimit));
    testing::TemporaryFolder folder;
    StampedReceiver main("127.0.0.1");
    StampedReceiver first("127.0.0.2");
    StampedReceiver second("127.0.0.3");

    std::printf("OSC backups of %s\n\n", options.bridge.c_str());
    {
        const Setup both{"two backups",
                         {{"127.0.0.2", first.port()}, {"127.0.0.3", second.port()}}};
        BridgeRun bridge(options, folder.path() / "skew", both, main.port(), limit);
        // Until both backups have an address: their lookups run beside the cues.
        bool ready = false;
        for (int n = 0; n < 100 && !ready; ++n) {
            bridge.cue("/ready/" + std::to_string(n));
            std::this_thread::sleep_for(20ms);
            const int atFirst = first.drain();
            const int atSecond = second.drain();
            ready = atFirst > 0 && atSecond > 0;
        }
        main.drain();
        if (!ready) {
            throw BridgeLoadError(BridgeLoadError::Code::missingDatagram);
        }
        std::vector<double> skewFirst;
        std::vector<double> skewSecond;
        const int cues = options.quick ? skewCues / 10 : skewCues;
        for (int n = 0; n < cues; ++n) {
            const std::string address = "/skew/" + std::to_string(n);
            bridge.cue(address);
            const StampedDatagram atMain = expectDatagram(main, address);
            const StampedDatagram atFirst = expectDatagram(first, address);
            const StampedDatagram atSecond = expectDatagram(second, address);
            if (atFirst.bytes != atMain.bytes || atSecond.bytes != atMain.bytes) {
                throw BridgeLoadError(BridgeLoadError::Code::unexpectedDatagram);
            }
            skewFirst.push_back(
                microseconds(atFirst.arrivalNanoseconds - atMain.arrivalNanoseconds));
            skewSecond.push_back(
                microseconds(atSecond.arrivalNanoseconds - atMain.arrivalNanoseconds));
        }
        for (StampedReceiver* receiver : {&main, &first, &second}) {
            expectNothingMore(*receiver);
        }
        bridge.stop();
        std::printf("Skew after the main destination's datagram, microseconds, over %d cues "
                    "(each arrived once at all three, byte for byte, in order):\n",
                    cues);
        printSummary("first backup (127.0.0.2)", skewFirst);
        printSummary("second backup (127.0.0.3)", skewSecond);
    }

    // The ledger on a memory file system where there is one, so that the figures are
    // the bridge's own work rather than the disk's flushes.
    std::optional<testing::TemporaryFolder> memoryFolder;
    if (std::filesystem::is_directory("/dev/shm")) {
        memoryFolder.emplace(std::filesystem::path("/dev/shm"));
    }
    const std::filesystem::path latencyFolder = memoryFolder ? memoryFolder->path() : folder.path();
    const SessionBus bus(folder.path());
    const struct {
        const char* name;
        const char* backup;
        bool hangingResolver;
    } comparisons[] = {
        {"backup nohost.invalid (not found)", "nohost.invalid:9000", false},
        {"backup hang.invalid (lookup hangs)", "hang.invalid:9000", true},
    };
    std::printf("\nCue latency to the main destination, microseconds, with and without a "
                "backup, in %d slices of %d cues each taken in turn on one bridge (the first "
                "%d of each slice left out), the ledger in %s:\n",
                options.slices, sliceCues, warmUpCues, latencyFolder.c_str());
    for (const auto& comparison : comparisons) {
        BridgeRun bridge(options, latencyFolder / comparison.name,
                         Setup{comparison.name, {}, comparison.hangingResolver}, main.port(), limit,
                         bus.address());
        std::vector<double> without;
        std::vector<double> with;
        // Each slice's median with the backup over its neighbour's without: a machine
        // that gets busier or quieter meets both sides of a pair alike.
        std::vector<double> pairRatios;
        bool added = false;
        for (int slice = 0; slice < options.slices; ++slice) {
            double sliceMedians[2] = {0, 0};
            for (int turn = 0; turn < 2; ++turn) {
                // Each side goes first in turn, as the ledger grows.
                const bool withBackup = (turn + slice) % 2 == 1;
                if (withBackup != added) {
                    bridge.changeBackup(withBackup ? "add" : "remove", comparison.backup);
                    added = withBackup;
                }
                std::vector<double> slicePart;
                for (int n = 0; n < sliceCues; ++n) {
                    const std::string address = "/latency/" + std::to_string(n);
                    const std::int64_t sent = bridge.cue(address);
                    const StampedDatagram atMain = expectDatagram(main, address);
                    if (n >= warmUpCues) {
                        slicePart.push_back(microseconds(atMain.arrivalNanoseconds - sent));
                    }
                }
                sliceMedians[withBackup ? 1 : 0] = medianOf(slicePart);
                auto& side = withBackup ? with : without;
                side.insert(side.end(), slicePart.begin(), slicePart.end());
            }
            pairRatios.push_back(sliceMedians[1] / sliceMedians[0]);
        }
        const double stopSeconds = bridge.stop();
        expectNothingMore(main);
        printSummary("no backup", without);
        printSummary(comparison.name, with);
        std::printf("  %-34s median with / without: %.3f; median of the %zu slice pairs' "
                    "ratios: %.3f\n  %-34s the bridge stopped in %.2f s\n",
                    "", medianOf(with) / medianOf(without), pairRatios.size(), medianOf(pairRatios),
                    "", stopSeconds);
    }
    return 0;
}

} // namespace
} // namespace varnello::bench

int main(int argc, char** argv) {
    const auto options = varnello::bench::parseOptions(argc, argv);
    if (!options) {
        return 2;
    }
    try {
        return varnello::bench::run(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "osc_backup_report: %s\n", error.what());
        return 1;
    }
}
