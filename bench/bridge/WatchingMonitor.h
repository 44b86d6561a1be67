#pragma once

#include "BridgeLaunch.h"
#include "app/ChildProcess.h"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace varnello::bench {

// What a monitor printed: the events it received and those the bridge told it it lost.
struct MonitorFigures {
    std::uint64_t events = 0;
    std::uint64_t lost = 0;
};

// `varnello-bridge monitor --json` of the launch's program, watching the bridge on the
// launch's session bus, its events written to a file as a person would keep them.
// Called from the report's thread only; killed by its pid when it goes, if it still
// runs.
class WatchingMonitor {
public:
    // Returns once the monitor is told the listener's state. Throws
    // BridgeLoadError(monitor).
    WatchingMonitor(const BridgeLaunch& launch, const std::filesystem::path& output);

    // SIGSTOP: it reads nothing until resume.
    void pause();
    // SIGCONT, then waits until it has caught up with what it was sent, and been told
    // what it lost when anything was. Throws BridgeLoadError(monitor).
    void resume();
    // SIGTERM; what it printed. Throws BridgeLoadError(monitor) when it does not end.
    MonitorFigures stop();

private:
    MonitorFigures figures() const;

    std::filesystem::path output_;
    std::unique_ptr<testing::ChildProcess> process_;
};

} // namespace varnello::bench
