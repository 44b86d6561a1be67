/*
 * Starts dbus-daemon on a unix socket inside the folder and treats its printed address as the sign
 * that it is ready. On destruction it stops the daemon with SIGTERM and a bounded wait.
 */
#include "SessionBusDaemon.h"

#include "BridgeLoadError.h"

#include <chrono>
#include <csignal>
#include <vector>

namespace varnello::bench {

using namespace std::chrono_literals;

SessionBusDaemon::SessionBusDaemon(const std::filesystem::path& folder)
    : address_("unix:path=" + (folder / "session-bus").string()) {
    try {
        daemon_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=" + address_, "--print-address=1"},
            testing::ChildProcess::Environment{}, folder / "session-bus.log");
    } catch (const std::system_error&) {
        throw BridgeLoadError(BridgeLoadError::Code::sessionBus);
    }
    // --print-address=1 makes the daemon print its address once it listens; if no such line
    // appears within 10 s, the start counts as failed.
    if (!daemon_->waitForOutput("unix:path=", 10s)) {
        throw BridgeLoadError(BridgeLoadError::Code::sessionBus);
    }
}

SessionBusDaemon::~SessionBusDaemon() {
    // The stop is skipped when the daemon has already ended; waitForExit caps the wait at 5 s.
    if (daemon_->running()) {
        daemon_->sendSignal(SIGTERM);
        daemon_->waitForExit(5s);
    }
}

} // namespace varnello::bench
