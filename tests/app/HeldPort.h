#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace varnello::testing {

// A TCP socket listening on every IPv4 address, on a port the system chose: the
// port stays taken while it lives. Any thread.
class HeldPort {
public:
    HeldPort() {
        descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (descriptor_ < 0 || ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), length) ||
            ::listen(descriptor_, 1) ||
            ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length)) {
            throw std::runtime_error("could not hold a TCP port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(descriptor_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    std::uint16_t port() const noexcept { return port_; }

private:
    int descriptor_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace varnello::testing
