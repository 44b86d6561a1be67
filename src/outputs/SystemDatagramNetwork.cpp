/*
 * Implements the datagram network over getaddrinfo and POSIX sockets. resolve copies each usable
 * address entry into a value and frees the system's list on every path. The socket and send calls
 * report failure as a negated errno instead of throwing, so callers tell success from failure by
 * the sign.
 */
#include "outputs/SystemDatagramNetwork.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <unistd.h>

namespace varnello {
namespace {

struct AddressListFree {
    void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

} // namespace

std::optional<std::vector<DatagramDestination>>
SystemDatagramNetwork::resolve(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* rawList = nullptr;
    // Any nonzero getaddrinfo result, a host not found included, becomes an empty optional, and
    // the specific code is dropped.
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &rawList) != 0) {
        return std::nullopt;
    }
    // Owns the list from here on, so freeaddrinfo runs on every return below.
    const std::unique_ptr<addrinfo, AddressListFree> list(rawList);
    std::vector<DatagramDestination> destinations;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        // An entry whose address would not fit in sockaddr_storage is skipped rather than copied
        // past the end of the destination.
        if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        DatagramDestination destination;
        destination.family = entry->ai_family;
        destination.socketType = entry->ai_socktype;
        destination.protocol = entry->ai_protocol;
        std::memcpy(&destination.address, entry->ai_addr, entry->ai_addrlen);
        destination.addressLength = entry->ai_addrlen;
        destinations.push_back(destination);
    }
    // A list made only of skipped entries counts as unresolved, so callers never receive an empty
    // vector.
    if (destinations.empty()) {
        return std::nullopt;
    }
    return destinations;
}

int SystemDatagramNetwork::openSocket(int family, int socketType, int protocol) {
    // SOCK_CLOEXEC keeps the descriptor from passing into a program started by exec.
    const int socket = ::socket(family, socketType | SOCK_CLOEXEC, protocol);
    return socket >= 0 ? socket : -errno;
}

int SystemDatagramNetwork::openConnectedSocket(const DatagramDestination& destination) {
    const int socket =
        ::socket(destination.family, destination.socketType | SOCK_CLOEXEC | SOCK_NONBLOCK,
                 destination.protocol);
    if (socket < 0) {
        return -errno;
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&destination.address),
                  destination.addressLength) != 0) {
        // errno is saved before close, which may overwrite it.
        const int error = errno;
        ::close(socket);
        return -error;
    }
    return socket;
}

long SystemDatagramNetwork::sendTo(int socket, std::span<const std::uint8_t> datagram,
                                   const DatagramDestination& destination) {
    const ssize_t sent = ::sendto(socket, datagram.data(), datagram.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&destination.address),
                                  destination.addressLength);
    // A short count is returned as is; callers compare it with the datagram size to detect a
    // partial send.
    return sent >= 0 ? static_cast<long>(sent) : -errno;
}

void SystemDatagramNetwork::closeSocket(int socket) noexcept {
    ::close(socket);
}

} // namespace varnello
