/*
 * Opens a UDP socket with SO_TIMESTAMPNS, so each recvmsg carries the kernel's arrival time as a
 * control message. Datagrams are read one at a time, with poll for the wait and recvmsg for bytes
 * and stamp. drain discards whatever is queued. realtimeNanoseconds reads the same clock, so its
 * readings can be set against arrival stamps.
 */
#include "StampedReceiver.h"

#include "BridgeLoadError.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnello::bench {

StampedReceiver::StampedReceiver(const std::string& address) : address_(address) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    // length is in-out for getsockname, which writes back the port the kernel chose because
    // sin_port was left at 0.
    socklen_t length = sizeof bound;
    const int one = 1;
    // Room for every datagram of a slice should this thread be descheduled.
    const int buffer = 4 << 20;
    // The || chain stops at the first failing step, so no later call runs on a bad descriptor; any
    // failure closes the socket and throws.
    if (socket_ < 0 || ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
        ::setsockopt(socket_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0 ||
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0 ||
        ::bind(socket_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        if (socket_ >= 0) {
            ::close(socket_);
        }
        throw BridgeLoadError(BridgeLoadError::Code::receiver);
    }
    port_ = ntohs(bound.sin_port);
}

StampedReceiver::~StampedReceiver() {
    ::close(socket_);
}

std::optional<StampedDatagram> StampedReceiver::receive(int waitMilliseconds) {
    pollfd descriptor{socket_, POLLIN, 0};
    if (::poll(&descriptor, 1, waitMilliseconds) != 1) {
        return std::nullopt;
    }
    StampedDatagram datagram;
    // Room for 2048 bytes; recvmsg truncates a longer datagram to this size.
    datagram.bytes.resize(2048);
    iovec part{datagram.bytes.data(), datagram.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(socket_, &message, 0);
    if (received < 0) {
        return std::nullopt;
    }
    datagram.bytes.resize(static_cast<std::size_t>(received));
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
            // With no stamp in the control data, arrivalNanoseconds stays 0. For example, tv_sec 5
            // and tv_nsec 7 give 5000000007.
            datagram.arrivalNanoseconds =
                std::int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
        }
    }
    return datagram;
}

int StampedReceiver::drain() {
    int count = 0;
    // receive(0) polls without blocking, so the count stops at the first empty queue or failed
    // read.
    while (receive(0)) {
        ++count;
    }
    return count;
}

std::int64_t realtimeNanoseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

} // namespace varnello::bench
