/*
 * Drives one TCP socket on the server queue, with at most one receive and one send pending at a
 * time. receive waits for readability, reads into a buffer sized to the requested maximum, and
 * completes once the minimum has arrived, at end of stream, or on error; send writes the whole
 * vector asynchronously. A failure or cancel closes the socket, posts any pending completions with
 * the error, and posts a state report. Each asynchronous callback captures shared_from_this, so
 * the connection outlives any outstanding operation or report.
 */
#include "server/AsioTcpConnection.h"

#include "server/AsioTransportErrors.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cassert>
#include <cerrno>
#include <string>
#include <utility>

namespace varnello {

AsioTcpConnection::AsioTcpConnection(asio::io_context& context, asio::ip::tcp::socket socket)
    : queue_(context.get_executor()), socket_(std::move(socket)) {
    // Reads are made once the socket is readable, and must never block the queue.
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
}

bool AsioTcpConnection::isOnQueue() const noexcept {
    return queue_.running_in_this_thread();
}

void AsioTcpConnection::setStateUpdateHandler(StateHandler handler) {
    stateHandler_ = std::move(handler);
}

void AsioTcpConnection::start() {
    assert(isOnQueue());
    // A second start, or one after cancel, does nothing; a failure that came before start is
    // reported as failed instead of ready.
    if (started_ || cancelled_) {
        return;
    }
    started_ = true;
    if (failure_) {
        postReport(State::failed, failure_);
    } else {
        postReport(State::ready, std::nullopt);
    }
}

void AsioTcpConnection::receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                                ReceiveCompletion completion) {
    assert(isOnQueue());
    // Refusals never call the completion inline: it is posted, so the caller sees it only after
    // receive has returned.
    auto refuse = [&](const std::optional<TransportError>& error, bool isComplete) {
        asio::post(queue_, [completion = std::move(completion), error, isComplete] {
            if (completion) {
                completion({}, isComplete, error);
            }
        });
    };
    if (cancelled_) {
        return refuse(transportErrorFromErrno(ECANCELED), false);
    }
    if (failure_) {
        return refuse(failure_, false);
    }
    if (pendingReceive_) {
        return refuse(transportErrorFromErrno(EALREADY), false);
    }
    // A zero maximum leaves no room to read, and a minimum above the maximum could never be met.
    if (maximumLength == 0 || minimumIncompleteLength > maximumLength) {
        return refuse(transportErrorFromErrno(EINVAL), false);
    }
    // After end of stream, each further receive completes at once, empty, marked complete and
    // without error.
    if (peerFinished_) {
        return refuse(std::nullopt, true);
    }
    pendingReceive_ = std::move(completion);
    // An empty completion becomes a no-op, because a set pendingReceive_ is what marks a receive
    // as in progress.
    if (!pendingReceive_) {
        pendingReceive_ = [](std::vector<std::uint8_t>, bool,
                             const std::optional<TransportError>&) {};
    }
    received_ = 0;
    maximumLength_ = maximumLength;
    // A minimum of 0 is raised to 1, so at least one byte must arrive before the receive
    // completes.
    minimumLength_ = std::max<std::size_t>(minimumIncompleteLength, 1);
    readSome();
}

// Waits for bytes before taking a buffer for them, so a connection that sends
// nothing holds no receive buffer.
void AsioTcpConnection::readSome() {
    socket_.async_wait(
        asio::ip::tcp::socket::wait_read,
        [self = shared_from_this()](const std::error_code& error) { self->onReadable(error); });
}

void AsioTcpConnection::onReadable(const std::error_code& error) {
    // A wait that finishes after cancel or failure finds nothing pending and stops here.
    if (!pendingReceive_) {
        return;
    }
    if (error) {
        onRead(error, 0);
        return;
    }
    // Each completed receive hands its buffer away, so a new one is allocated here; received_
    // offsets the read so partial reads accumulate.
    if (receiveBuffer_.size() != maximumLength_) {
        receiveBuffer_.resize(maximumLength_);
    }
    std::error_code readError;
    const std::size_t count = socket_.read_some(
        asio::buffer(receiveBuffer_.data() + received_, receiveBuffer_.size() - received_),
        readError);
    // Readiness can be spurious; on the non-blocking socket such a read goes back to waiting
    // instead of failing.
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
        readSome();
        return;
    }
    onRead(readError, count);
}

void AsioTcpConnection::onRead(const std::error_code& error, std::size_t count) {
    if (!pendingReceive_) {
        // Already completed by cancel or a failure.
        return;
    }
    received_ += count;
    // End of stream still delivers the bytes gathered so far, marks the receive complete, and
    // makes later receives complete immediately.
    if (error == asio::error::eof) {
        peerFinished_ = true;
        completeReceive(true, std::nullopt);
    } else if (error) {
        const TransportError failure = transportErrorFrom(error);
        // The receive completes directly with the error first; fail then finds no receive pending,
        // closes the socket and abandons only a pending send.
        completeReceive(false, failure);
        fail(failure);
    } else if (received_ < minimumLength_) {
        readSome();
    } else {
        completeReceive(false, std::nullopt);
    }
}

void AsioTcpConnection::completeReceive(bool isComplete,
                                        const std::optional<TransportError>& error) {
    // All state is reset before the completion runs, so it may start the next receive from inside
    // itself.
    auto completion = std::exchange(pendingReceive_, nullptr);
    receiveBuffer_.resize(received_);
    auto content = std::exchange(receiveBuffer_, {});
    received_ = 0;
    completion(std::move(content), isComplete, error);
}

void AsioTcpConnection::send(std::vector<std::uint8_t> content, SendCompletion completion) {
    assert(isOnQueue());
    auto refuse = [&](const TransportError& error) {
        asio::post(queue_, [completion = std::move(completion), error] {
            if (completion) {
                completion(error);
            }
        });
    };
    if (cancelled_) {
        return refuse(transportErrorFromErrno(ECANCELED));
    }
    if (failure_) {
        return refuse(*failure_);
    }
    if (pendingSend_) {
        return refuse(transportErrorFromErrno(EALREADY));
    }
    pendingSend_ = std::move(completion);
    if (!pendingSend_) {
        pendingSend_ = [](const std::optional<TransportError>&) {};
    }
    // The write holds its bytes itself: a cancel completes the send meanwhile.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(content));
    // async_write keeps writing until every byte is sent or an error occurs.
    asio::async_write(socket_, asio::buffer(*bytes),
                      [self = shared_from_this(), bytes](const std::error_code& error,
                                                         std::size_t) { self->onWritten(error); });
}

void AsioTcpConnection::onWritten(const std::error_code& error) {
    if (!pendingSend_) {
        // Already completed by cancel or a failure.
        return;
    }
    // A write error fails the whole connection; abandonPending then posts this send's completion
    // with that error.
    if (error) {
        fail(transportErrorFrom(error));
        return;
    }
    // The completion is taken out before it is called, so it may start the next send.
    std::exchange(pendingSend_, nullptr)(std::nullopt);
}

void AsioTcpConnection::fail(const TransportError& error) {
    // Only the first failure takes effect, and none after cancel.
    if (cancelled_ || failure_) {
        return;
    }
    failure_ = error;
    std::error_code ignored;
    socket_.close(ignored);
    abandonPending(error);
    postReport(State::failed, error);
}

void AsioTcpConnection::cancel() {
    assert(isOnQueue());
    if (cancelled_) {
        return;
    }
    cancelled_ = true;
    std::error_code ignored;
    // Errors are ignored, since a failure may already have closed the socket.
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    abandonPending(transportErrorFromErrno(ECANCELED));
    postReport(State::cancelled, std::nullopt);
}

void AsioTcpConnection::abandonPending(const TransportError& error) {
    auto executor = queue_;
    // Completions are posted rather than called, so they run only after cancel or fail has
    // returned.
    if (auto completion = std::exchange(pendingReceive_, nullptr)) {
        asio::post(executor,
                   [completion = std::move(completion), error] { completion({}, false, error); });
    }
    if (auto completion = std::exchange(pendingSend_, nullptr)) {
        asio::post(executor, [completion = std::move(completion), error] { completion(error); });
    }
}

void AsioTcpConnection::postReport(State state, std::optional<TransportError> error) {
    asio::post(queue_, [self = shared_from_this(), state, error = std::move(error)] {
        // A ready report queued by start is dropped if cancel or a failure came first, so the
        // handler never sees ready after either.
        if (state == State::ready && (self->cancelled_ || self->failure_)) {
            return;
        }
        if (self->stateHandler_) {
            self->stateHandler_(state, error);
        }
        if (state == State::cancelled) {
            // Nothing is reported after this; let go of what the handler holds.
            self->stateHandler_ = nullptr;
        }
    });
}

std::string AsioTcpConnection::peerAddress() const {
    std::error_code error;
    const asio::ip::tcp::endpoint peer = socket_.remote_endpoint(error);
    // A closed socket, or one whose peer is gone, gives an empty string.
    if (error) {
        return {};
    }
    asio::ip::address address = peer.address();
    // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    const std::string port = std::to_string(peer.port());
    // IPv6 addresses are bracketed so the port's colon stays unambiguous, as in [::1]:5000.
    return address.is_v6() ? "[" + address.to_string() + "]:" + port
                           : address.to_string() + ":" + port;
}

int AsioTcpConnection::nativeHandle() noexcept {
    // -1 once cancel or a failure has closed the socket.
    return socket_.is_open() ? socket_.native_handle() : -1;
}

} // namespace varnello
