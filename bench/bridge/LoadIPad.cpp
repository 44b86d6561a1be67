/*
 * Plays one tablet's TCP connection to the bridge. The constructor connects, reads the bridge's
 * hello while the socket is still blocking, answers with its own hello and then makes the socket
 * non-blocking. send and sendTogether encode frames and write them in a single send call;
 * readAvailable reads the socket until it is empty and returns the complete messages. decoder_ is
 * shared by the hello read and every later read, so a frame split across reads, or bytes that
 * arrive just after the hello, are completed by a later call.
 */
#include "LoadIPad.h"

#include "BridgeLoadError.h"
#include "protocol/TessaroBridgeFrameCodec.h"
#include "protocol/TessaroBridgeHello.h"
#include "support/LoopbackConnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnello::bench {

namespace {

// The hello, read blocking: the socket's time-out bounds each read.
bool receiveHello(int socket, TessaroBridgeFrameDecoder& decoder) {
    std::uint8_t buffer[4096];
    for (;;) {
        // A return of 0 (peer closed) or an error, including the socket's time-out, means no
        // hello.
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        try {
            const auto messages = decoder.append({buffer, static_cast<std::size_t>(got)});
            // The first read that completes any message decides: it must complete exactly one
            // message, and that message must be a hello.
            if (!messages.empty()) {
                return messages.size() == 1 &&
                       messages.front().bodyIf<TessaroBridgeHello>() != nullptr;
            }
        } catch (const std::exception&) {
            return false;
        }
    }
}

} // namespace

LoadIPad::LoadIPad(std::uint16_t port, const std::string& peerID) {
    socket_ = testing::connectToLoopback(port, std::chrono::seconds(10), std::chrono::seconds(10));
    if (socket_ < 0) {
        throw BridgeLoadError(BridgeLoadError::Code::connect);
    }
    // An iPad sends each command as soon as it has one.
    const int one = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The constructor throws here, so its destructor will not run and the socket is closed by
    // hand.
    if (!receiveHello(socket_, decoder_)) {
        ::close(socket_);
        throw BridgeLoadError(BridgeLoadError::Code::noHello);
    }
    try {
        // The display name is "Load " followed by the peer ID, and osc is the only capability
        // offered.
        sendBytes(encodeFrame(TessaroBridgeHello::make(TessaroBridgePeerRole::tessaro, 1, peerID,
                                                       "Load " + peerID,
                                                       {TessaroBridgeCapability::osc})));
    } catch (...) {
        ::close(socket_);
        throw;
    }
    ::fcntl(socket_, F_SETFL, ::fcntl(socket_, F_GETFL) | O_NONBLOCK);
}

LoadIPad::~LoadIPad() {
    ::close(socket_);
}

void LoadIPad::send(const TessaroBridgeCommand& command) {
    sendBytes(encodeFrame(command));
}

// The frames are concatenated so that one send call carries them all.
void LoadIPad::sendTogether(const std::vector<TessaroBridgeCommand>& commands) {
    std::vector<std::uint8_t> bytes;
    for (const auto& command : commands) {
        const auto frame = encodeFrame(command);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    sendBytes(bytes);
}

void LoadIPad::sendBytes(const std::vector<std::uint8_t>& bytes) {
    // A partial write also counts as failure. MSG_NOSIGNAL turns a closed peer into an error
    // return instead of a SIGPIPE.
    if (::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
        throw BridgeLoadError(BridgeLoadError::Code::send);
    }
}

std::vector<TessaroBridgeMessage> LoadIPad::readAvailable() {
    std::vector<TessaroBridgeMessage> messages;
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
        // The socket is empty, so the messages gathered so far are returned.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return messages;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // 0 means the bridge closed the connection; any other error is reported the same way.
        if (got <= 0) {
            throw BridgeLoadError(BridgeLoadError::Code::closed);
        }
        try {
            // A trailing partial frame stays in decoder_ for the next call.
            auto more = decoder_.append({buffer, static_cast<std::size_t>(got)});
            messages.insert(messages.end(), std::make_move_iterator(more.begin()),
                            std::make_move_iterator(more.end()));
        } catch (const std::exception&) {
            // Messages already decoded in this call are dropped along with the exception.
            throw BridgeLoadError(BridgeLoadError::Code::unexpectedAnswer);
        }
    }
}

} // namespace varnello::bench
