/*
 * Launches the headless bridge, waits for its ready line and stops it again, and turns each
 * failure along the way into a BridgeLoadError. start runs the binary with `--headless` and the
 * environment built here. awaitReady must follow start on the same process, and stopBridge comes
 * last. The bridge's standard error is copied to the report's own on the readiness and exit
 * failures.
 */
#include "BridgeLaunch.h"

#include "BridgeLoadError.h"
#include "app/ReadyLine.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace varnello::bench {

using namespace std::chrono_literals;

std::map<std::string, std::string> BridgeLaunch::environment() const {
    std::map<std::string, std::string> environment{{"XDG_DATA_HOME", dataHome.string()},
                                                   {"XDG_CONFIG_HOME", configHome.string()}};
    // An empty sessionBus adds no DBUS_SESSION_BUS_ADDRESS entry to the map.
    if (!sessionBus.empty()) {
        environment["DBUS_SESSION_BUS_ADDRESS"] = sessionBus;
    }
    return environment;
}

std::unique_ptr<testing::BridgeProcess> BridgeLaunch::start() const {
    try {
        return std::make_unique<testing::BridgeProcess>(
            binary, std::vector<std::string>{"--headless"}, environment());
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "bridge_load_report: %s: %s\n", binary.c_str(), error.what());
        throw BridgeLoadError(BridgeLoadError::Code::spawn);
    }
}

std::uint16_t awaitReady(testing::BridgeProcess& bridge) {
    const auto line = bridge.awaitLine(std::string(testing::readyLineStart), 10s);
    // A missing line (no match within 10 s) and a line whose port reads as 0 both give 0, the one
    // failure case.
    const std::uint16_t port = line ? testing::readyPort(*line) : 0;
    if (port == 0) {
        std::fputs(bridge.errorOutput().c_str(), stderr);
        throw BridgeLoadError(BridgeLoadError::Code::notReady);
    }
    return static_cast<std::uint16_t>(port);
}

void stopBridge(testing::BridgeProcess& bridge) {
    // An empty result means no exit within 10 s; otherwise it holds the exit status.
    const auto status = bridge.terminate(10s);
    if (!status) {
        throw BridgeLoadError(BridgeLoadError::Code::stop);
    }
    if (*status != 0) {
        std::fprintf(stderr, "bridge_load_report: exit status %d; its log:\n%s", *status,
                     bridge.errorOutput().c_str());
        throw BridgeLoadError(BridgeLoadError::Code::exitStatus);
    }
}

} // namespace varnello::bench
