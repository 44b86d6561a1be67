/*
 * A test-side UDP receiver. Either constructor binds a datagram socket to a loopback address, on a
 * port that is given or one the system picks, and reads back the port actually bound so that a
 * test can aim a sender at it. receive then waits with poll for one datagram at a time. The object
 * owns the socket and closes it in its destructor; copying is deleted so that it is closed once.
 */
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace varnello::test {

// A UDP socket bound to a loopback address on a port the system picks.
class UdpReceiver {
public:
    // 127.0.0.1 or ::1. Throws when the address cannot be bound. A receive buffer
    // size, when given, holds a burst while the reader is not scheduled.
    explicit UdpReceiver(int family, int receiveBufferBytes = 0) {
        // An empty address and port 0 mean the family's own loopback address on a port the system
        // chooses.
        bindTo(family, receiveBufferBytes, "", 0);
    }

    // Another IPv4 loopback address ("127.0.0.2"), on `port` or one the system
    // picks (0).
    UdpReceiver(const std::string& ipv4Address, std::uint16_t port) {
        // The receive buffer is left at the system's size.
        bindTo(AF_INET, 0, ipv4Address, port);
    }

    ~UdpReceiver() { ::close(socket_); }

    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    std::uint16_t port() const noexcept { return port_; }

    // The next datagram, or nothing when none comes within the wait.
    std::optional<std::vector<std::uint8_t>> receive(int waitMilliseconds = 5000) const {
        pollfd descriptor{socket_, POLLIN, 0};
        // poll returns 0 on timeout and -1 on error, and either gives nothing; a negative wait
        // blocks with no limit.
        if (::poll(&descriptor, 1, waitMilliseconds) != 1) {
            return std::nullopt;
        }
        // No UDP payload is larger than this, so no datagram is cut short.
        std::vector<std::uint8_t> datagram(65536);
        const ssize_t received = ::recv(socket_, datagram.data(), datagram.size(), 0);
        if (received < 0) {
            return std::nullopt;
        }
        // Shrinks the buffer to the datagram's length; an empty datagram gives an empty vector,
        // not nothing.
        datagram.resize(static_cast<std::size_t>(received));
        return datagram;
    }

private:
    void bindTo(int family, int receiveBufferBytes, const std::string& ipv4Address,
                std::uint16_t port) {
        // SOCK_CLOEXEC keeps the socket out of any process the test spawns.
        socket_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0) {
            throw std::runtime_error("socket");
        }
        // The kernel may round or cap the requested size.
        if (receiveBufferBytes > 0) {
            ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes,
                         sizeof receiveBufferBytes);
        }
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto& address = reinterpret_cast<sockaddr_in&>(storage);
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            if (!ipv4Address.empty() &&
                ::inet_pton(AF_INET, ipv4Address.c_str(), &address.sin_addr) != 1) {
                ::close(socket_);
                throw std::runtime_error("address");
            }
            length = sizeof(sockaddr_in);
        } else {
            // Any family other than AF_INET is taken as IPv6, always on a port the system chooses.
            auto& address = reinterpret_cast<sockaddr_in6&>(storage);
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        }
        // getsockname reads back the port the system assigned when 0 was asked for.
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
            ::close(socket_);
            throw std::runtime_error("bind");
        }
        // The stored port is in network byte order, so it is converted back for tests.
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(storage).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
    }

    int socket_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace varnello::test
