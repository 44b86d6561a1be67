/*
 * Asks the bridge on the loopback agent control port for its connected devices, within one
 * deadline shared by every step. queryConnectedIPads connects a non-blocking socket, sends one
 * devices request, then reads until the frame decoder yields a first message; waitFor lets each
 * step block only until that deadline. A closed socket, an expired deadline, a foreign or rejected
 * answer, or an exception all end in nothing rather than an error.
 */
#include "app/ConnectedIPadsQuery.h"

#include "protocol/TessaroBridgeFrameCodec.h"
#include "protocol/TessaroBridgeFrameDecoder.h"
#include "protocol/TessaroBridgeMessage.h"
#include "server/BridgeServer.h"
#include "support/UniqueDescriptor.h"
#include "support/Uuid.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace varnello {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events` or the deadline passes.
bool waitFor(int descriptor, short events, Clock::time_point deadline) {
    // The time left is recomputed on each pass, so a poll woken by EINTR does not start over with
    // the full wait; a poll that times out with 0 ready loops once more and then finds no time
    // left.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{descriptor, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        // Any reported event counts, errors and hangups included, so the next send or recv is what
        // finds out what happened.
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool sendAll(int descriptor, const std::vector<std::uint8_t>& bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; the failure comes back
        // as an error from send instead.
        const ssize_t written =
            ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
        } else if ((written < 0 && errno != EAGAIN && errno != EINTR) ||
                   !waitFor(descriptor, POLLOUT, deadline)) {
            return false;
        }
    }
    return true;
}

// The first message the bridge sends back, cut from the stream by the decoder
// that the sessions use.
std::optional<TessaroBridgeMessage> receiveMessage(int descriptor, Clock::time_point deadline) {
    // The decoder lives across reads, so a frame split over several chunks is joined; any messages
    // after the first are dropped.
    TessaroBridgeFrameDecoder decoder;
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t read = ::recv(descriptor, chunk, sizeof chunk, 0);
        if (read > 0) {
            auto messages = decoder.append({chunk, static_cast<std::size_t>(read)});
            if (!messages.empty()) {
                return std::move(messages.front());
            }
        } else if (read == 0 || (errno != EAGAIN && errno != EINTR) ||
                   !waitFor(descriptor, POLLIN, deadline)) {
            // A read of 0 means the bridge closed the connection before a whole frame arrived.
            return std::nullopt;
        }
    }
}

} // namespace

std::optional<std::vector<TessaroBridgeAgentDevice>>
queryConnectedIPads(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const UniqueDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        return std::nullopt;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(BridgeServer::agentControlPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally returns EINPROGRESS; its outcome is then read from SO_ERROR
    // once the socket turns writable.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        socklen_t length = sizeof error;
        if (error != EINPROGRESS || !waitFor(socket.get(), POLLOUT, deadline) ||
            ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return std::nullopt;
        }
    }
    // A fresh random request ID lets the answer be matched to this request below.
    const TessaroBridgeAgentRequest request{Uuid::random(), std::nullopt,
                                            TessaroBridgeAgentOperation::devices, std::nullopt};
    try {
        if (!sendAll(socket.get(), encodeFrame(request), deadline)) {
            return std::nullopt;
        }
        const auto answer = receiveMessage(socket.get(), deadline);
        if (!answer) {
            return std::nullopt;
        }
        const auto* response = answer->bodyIf<TessaroBridgeAgentResponse>();
        if (response == nullptr || response->requestID != request.requestID ||
            response->status != TessaroBridgeAgentResponseStatus::accepted || !response->payload) {
            return std::nullopt;
        }
        return TessaroBridgeAgentDevice::decodeList(*response->payload);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace varnello
