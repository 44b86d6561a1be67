/*
 * Runs the launch's binary as `monitor --json` with the launch's environment, its output going to
 * a file, and returns once a listener event appears. pause and resume freeze and thaw the process
 * with SIGSTOP and SIGCONT. stop ends it and tallies the JSON lines in the file.
 */
#include "WatchingMonitor.h"

#include "BridgeLoadError.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace varnello::bench {

using namespace std::chrono_literals;

namespace {

// A monitor reads what waits for it within this; the bridge then tells it its loss.
constexpr auto catchUpWait = 2s;

} // namespace

WatchingMonitor::WatchingMonitor(const BridgeLaunch& launch, const std::filesystem::path& output)
    : output_(output) {
    testing::ChildProcess::Environment environment;
    for (const auto& [name, value] : launch.environment()) {
        environment.set[name] = value;
    }
    try {
        process_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{launch.binary, "monitor", "--json"}, environment, output_);
    } catch (const std::system_error&) {
        throw BridgeLoadError(BridgeLoadError::Code::monitor);
    }
    if (!process_->waitForOutput(R"("event":"listener")", 10s)) {
        throw BridgeLoadError(BridgeLoadError::Code::monitor);
    }
}

void WatchingMonitor::pause() {
    process_->sendSignal(SIGSTOP);
}

void WatchingMonitor::resume() {
    process_->sendSignal(SIGCONT);
    // The catch-up is a fixed catchUpWait sleep; nothing here reads the output to confirm it.
    std::this_thread::sleep_for(catchUpWait);
}

MonitorFigures WatchingMonitor::stop() {
    process_->sendSignal(SIGTERM);
    // A nonzero result from waitForExit throws before the file is read.
    if (process_->waitForExit(10s) != 0) {
        throw BridgeLoadError(BridgeLoadError::Code::monitor);
    }
    return figures();
}

MonitorFigures WatchingMonitor::figures() const {
    MonitorFigures figures;
    std::ifstream lines(output_);
    for (std::string line; std::getline(lines, line);) {
        // Only lines that start with '{' are treated as events; other output is skipped.
        if (line.empty() || line.front() != '{') {
            continue;
        }
        // With exceptions off, bad JSON parses to a discarded value, which is not an object and so
        // is counted in events.
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "lost") {
            // A lost event adds its count, 0 when absent, so one line can stand for many missed
            // events.
            figures.lost += event.value("count", std::uint64_t{0});
        } else {
            ++figures.events;
        }
    }
    return figures;
}

} // namespace varnello::bench
