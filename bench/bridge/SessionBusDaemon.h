#pragma once

#include "app/ChildProcess.h"

#include <filesystem>
#include <memory>
#include <string>

namespace varnello::bench {

// A session D-Bus of the report's own (dbus-daemon --session, stopped by its pid when
// this goes), so that the bridge serves the session bus as on a desktop and a monitor
// can watch it. Called from the report's thread only.
class SessionBusDaemon {
public:
    // Its socket and log in `folder`. Throws BridgeLoadError(sessionBus).
    explicit SessionBusDaemon(const std::filesystem::path& folder);
    ~SessionBusDaemon();

    SessionBusDaemon(const SessionBusDaemon&) = delete;
    SessionBusDaemon& operator=(const SessionBusDaemon&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const noexcept { return address_; }
    pid_t pid() const noexcept { return daemon_->pid(); }

private:
    std::string address_;
    std::unique_ptr<testing::ChildProcess> daemon_;
};

} // namespace varnello::bench
