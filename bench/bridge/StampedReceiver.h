#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnello::bench {

// A datagram and when the kernel took it in (CLOCK_REALTIME, nanoseconds).
struct StampedDatagram {
    std::vector<std::uint8_t> bytes;
    std::int64_t arrivalNanoseconds = 0;
};

// A UDP socket bound to an IPv4 loopback address ("127.0.0.2") on a port the
// system picks, reading each datagram with its kernel receive stamp. Called from
// one thread.
class StampedReceiver {
public:
    // Throws BridgeLoadError(receiver) when it cannot be bound.
    explicit StampedReceiver(const std::string& address);
    ~StampedReceiver();

    StampedReceiver(const StampedReceiver&) = delete;
    StampedReceiver& operator=(const StampedReceiver&) = delete;

    const std::string& address() const noexcept { return address_; }
    std::uint16_t port() const noexcept { return port_; }

    // The next datagram, or nothing when none comes within the wait.
    std::optional<StampedDatagram> receive(int waitMilliseconds);
    // Reads what is there, without waiting; how many datagrams.
    int drain();

private:
    std::string address_;
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

// CLOCK_REALTIME now, in nanoseconds: the clock of the kernel's receive stamps.
std::int64_t realtimeNanoseconds() noexcept;

} // namespace varnello::bench
