#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace varnello::testing {

// PipeWire and WirePlumber as Debian ships them, confined to a runtime folder
// of their own with a session bus of their own: nothing of the machine's
// desktop is touched, and without a sound card PipeWire runs on its dummy
// driver. JACK programs reach it through `pw-jack`. Each daemon runs under a
// time limit and is stopped by its pid, however the test ends. Not
// thread-safe.
class PipeWireSession {
public:
    // The daemons' runtime folder and their output go below `folder`, which
    // must outlive the session.
    explicit PipeWireSession(std::filesystem::path folder);
    ~PipeWireSession();

    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    // pipewire, wireplumber and pw-jack are installed.
    static bool installed();

    // The bus, then PipeWire and WirePlumber; false when one did not come up
    // within a few seconds (output() says why).
    bool start();
    // PipeWire and WirePlumber end (SIGTERM, each by its pid); the bus stays.
    void stopPipeWire();
    // PipeWire and WirePlumber again, as after a crash or an update.
    bool startPipeWire();

    // What a program needs to reach this PipeWire and this bus.
    std::map<std::string, std::string> environment() const;
    // The daemons' output so far.
    std::string output() const;

    // Each daemon's time limit.
    static constexpr std::chrono::seconds limit{600};

private:
    pid_t spawn(const std::vector<std::string>& command, const std::string& outputName);
    bool waitFor(const std::vector<std::string>& command, const std::string& expected);

    std::filesystem::path folder_;
    std::filesystem::path runtime_;
    pid_t bus_ = -1;
    pid_t pipewire_ = -1;
    pid_t wireplumber_ = -1;
};

} // namespace varnello::testing
