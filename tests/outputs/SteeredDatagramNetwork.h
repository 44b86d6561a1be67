#pragma once

#include "outputs/SystemDatagramNetwork.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace varnello::test {

// The system's sockets, with the lookups of named hosts written by the test: a
// name stands for a loopback address and port, finds nothing, or hangs until
// released, as a resolver that never answers does. Numeric hosts go to the
// system's resolver. Counts every lookup. Thread-safe.
class SteeredDatagramNetwork final : public DatagramNetwork {
public:
    struct Route {
        enum class Kind { to, notFound, hang } kind = Kind::to;
        std::string host; // for `to`: the numeric address and port looked up instead
        std::uint16_t port = 0;

        static Route to(std::string address, std::uint16_t port) {
            return {Kind::to, std::move(address), port};
        }
        static Route notFound() { return {Kind::notFound, {}, 0}; }
        static Route hang() { return {Kind::hang, {}, 0}; }
    };

    void route(const std::string& name, Route route) {
        std::lock_guard lock(mutex_);
        routes_[name] = std::move(route);
    }

    // Every hanging lookup returns, finding nothing.
    void releaseHangs() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    int lookups(const std::string& host) const {
        std::lock_guard lock(mutex_);
        const auto found = lookups_.find(host);
        return found == lookups_.end() ? 0 : found->second;
    }

    std::optional<std::vector<DatagramDestination>> resolve(const std::string& host,
                                                            const std::string& port) override {
        std::unique_lock lock(mutex_);
        ++lookups_[host];
        const auto found = routes_.find(host);
        if (found == routes_.end()) {
            lock.unlock();
            return system_.resolve(host, port);
        }
        const Route route = found->second;
        switch (route.kind) {
        case Route::Kind::to:
            lock.unlock();
            return system_.resolve(route.host, std::to_string(route.port));
        case Route::Kind::notFound:
            return std::nullopt;
        case Route::Kind::hang:
            changed_.wait(lock, [this] { return released_; });
            return std::nullopt;
        }
        return std::nullopt;
    }

    int openSocket(int family, int socketType, int protocol) override {
        return system_.openSocket(family, socketType, protocol);
    }
    int openConnectedSocket(const DatagramDestination& destination) override {
        return system_.openConnectedSocket(destination);
    }
    long sendTo(int socket, std::span<const std::uint8_t> datagram,
                const DatagramDestination& destination) override {
        return system_.sendTo(socket, datagram, destination);
    }
    void closeSocket(int socket) noexcept override { system_.closeSocket(socket); }

private:
    SystemDatagramNetwork system_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> lookups_;
    bool released_ = false;
};

} // namespace varnello::test
