#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace varnello::report {

// When ports appeared and connections were made, as a MIDI system announces
// them to a client of its own that does nothing else: the moments every program
// of the system can know. Ports and connections are named by the system's
// address texts (ALSA "129:0", JACK "client:port"). Thread-safe.
class ConnectionClock {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~ConnectionClock() = default;

    // Nothing when the system cannot be watched.
    static std::unique_ptr<ConnectionClock> watchAlsa();
    static std::unique_ptr<ConnectionClock> watchJack();

    std::optional<Clock::time_point> appeared(const std::string& port) const {
        std::lock_guard lock(mutex_);
        const auto found = appeared_.find(port);
        return found == appeared_.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<Clock::time_point> connected(const std::string& from,
                                               const std::string& to) const {
        std::lock_guard lock(mutex_);
        const auto found = connected_.find({from, to});
        return found == connected_.end() ? std::nullopt : std::optional(found->second);
    }
    // Forgets what was announced, before a port comes again.
    void clear() {
        std::lock_guard lock(mutex_);
        appeared_.clear();
        connected_.clear();
    }

protected:
    void noteAppeared(std::string port, Clock::time_point when = Clock::now()) {
        std::lock_guard lock(mutex_);
        appeared_.emplace(std::move(port), when);
    }
    void noteConnected(std::string from, std::string to, Clock::time_point when = Clock::now()) {
        std::lock_guard lock(mutex_);
        connected_.emplace(std::pair(std::move(from), std::move(to)), when);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Clock::time_point> appeared_;
    std::map<std::pair<std::string, std::string>, Clock::time_point> connected_;
};

} // namespace varnello::report
