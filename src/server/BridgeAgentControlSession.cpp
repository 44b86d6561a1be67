/*
 * Drives one Agent API connection through its stages: connecting; reading until one request frame
 * is decoded; waiting while the request handler builds the answer; responding; and closed. Every
 * callback holds the session weakly and enters through queue-bound methods that check the stage
 * first, so late events do nothing. One deadline timer covers the stages up to the request and
 * another covers the send. close always ends in finish, which reports the id to onFinished once.
 */
#include "server/BridgeAgentControlSession.h"

#include "protocol/TessaroBridgeFrameCodec.h"
#include "protocol/TessaroBridgeMessage.h"

#include <cassert>
#include <exception>
#include <utility>

namespace varnello {

BridgeAgentControlSession::BridgeAgentControlSession(Executor& queue, Uuid id,
                                                     std::shared_ptr<TcpConnection> connection,
                                                     RequestHandler requestHandler)
    : queue_(queue), id_(id), connection_(std::move(connection)),
      requestHandler_(std::move(requestHandler)) {}

void BridgeAgentControlSession::start() {
    assert(queue_.isCurrent());
    std::weak_ptr<BridgeAgentControlSession> weak = weak_from_this();
    connection_->setStateUpdateHandler(
        [weak](TcpConnection::State state, const std::optional<TransportError>&) {
            if (auto self = weak.lock()) {
                self->handleState(state);
            }
        });
    // A request that has not arrived within requestTimeout closes the session; once waiting, the
    // timer can still fire but closes nothing.
    deadline_ = queue_.postAfter(requestTimeout, [weak] {
        if (auto self = weak.lock()) {
            self->closeIfStill(Stage::connecting);
            // After a close the stage is closed, so at most one of the two calls acts.
            self->closeIfStill(Stage::reading);
        }
    });
    connection_->start();
}

void BridgeAgentControlSession::closeIfStill(Stage stage) {
    assert(queue_.isCurrent());
    if (stage_ == stage) {
        close();
    }
}

void BridgeAgentControlSession::handleState(TcpConnection::State state) {
    assert(queue_.isCurrent());
    switch (state) {
    case TcpConnection::State::ready:
        if (stage_ == Stage::connecting) {
            stage_ = Stage::reading;
            receiveNext();
        }
        break;
    case TcpConnection::State::failed:
    case TcpConnection::State::cancelled:
        // The connection ended on its own, so the session finishes without cancelling it again.
        finish();
        break;
    }
}

void BridgeAgentControlSession::receiveNext() {
    std::weak_ptr<BridgeAgentControlSession> weak = weak_from_this();
    connection_->receive(1, maximumReadBytes,
                         [weak](std::vector<std::uint8_t> content, bool isComplete,
                                const std::optional<TransportError>& error) {
                             if (auto self = weak.lock()) {
                                 self->handleReceived(content, isComplete, error.has_value());
                             }
                         });
}

void BridgeAgentControlSession::handleReceived(const std::vector<std::uint8_t>& content,
                                               bool isComplete, bool hasError) {
    assert(queue_.isCurrent());
    if (stage_ != Stage::reading || didFinish_) {
        return;
    }
    if (!content.empty()) {
        std::vector<TessaroBridgeMessage> messages;
        try {
            // A frame the decoder rejects closes the session without a response.
            messages = decoder_.append(content);
        } catch (const std::exception&) {
            close();
            return;
        }
        for (const auto& message : messages) {
            const auto* request = message.bodyIf<TessaroBridgeAgentRequest>();
            // Anything but an agent request, or any message after the first request, closes the
            // connection.
            if (stage_ != Stage::reading || request == nullptr) {
                close();
                return;
            }
            stage_ = Stage::waiting;
            std::weak_ptr<BridgeAgentControlSession> weak = weak_from_this();
            // The handler may answer at once; sendResponse then runs inside this call and moves
            // the stage to responding before it returns.
            requestHandler_(*request, [weak](const TessaroBridgeAgentResponse& response) {
                if (auto self = weak.lock()) {
                    self->sendResponse(response);
                }
            });
            // The answer given inside the handler may already have closed the session.
            if (stage_ == Stage::closed || didFinish_) {
                return;
            }
        }
    }
    // An end of stream while the response is already in flight is allowed; an end while still
    // reading or waiting closes.
    if (hasError || (isComplete && stage_ != Stage::responding)) {
        // The peer is gone or has stopped sending before its answer was ready.
        close();
        return;
    }
    // Reads go on only until a request has been decoded; a partial frame waits for more bytes.
    if (stage_ == Stage::reading) {
        receiveNext();
    }
}

void BridgeAgentControlSession::sendResponse(const TessaroBridgeAgentResponse& response) {
    assert(queue_.isCurrent());
    // Completions after a close, and a second response, are ignored.
    if (stage_ != Stage::waiting || didFinish_) {
        return;
    }
    std::vector<std::uint8_t> frame;
    try {
        frame = encodeFrame(response);
    } catch (const std::exception&) {
        close();
        return;
    }
    stage_ = Stage::responding;
    // Kept until the response is out, also when the server has let go of the
    // session while stopping; cancelling ends the send in any case.
    keepAliveUntilCancelled_ = shared_from_this();
    std::weak_ptr<BridgeAgentControlSession> weak = weak_from_this();
    connection_->send(std::move(frame), [weak](const std::optional<TransportError>&) {
        if (auto self = weak.lock()) {
            self->close();
        }
    });
    // The request deadline is replaced by the send deadline: an agent that takes none of its
    // response within sendStallTimeout is closed.
    cancelDeadline();
    deadline_ = queue_.postAfter(sendStallTimeout, [weak] {
        if (auto self = weak.lock()) {
            self->closeIfStill(Stage::responding);
        }
    });
}

void BridgeAgentControlSession::finish() {
    assert(queue_.isCurrent());
    if (didFinish_) {
        return;
    }
    didFinish_ = true;
    cancelDeadline();
    if (onFinished) {
        onFinished(id_);
    }
}

void BridgeAgentControlSession::close() {
    assert(queue_.isCurrent());
    if (stage_ != Stage::closed) {
        stage_ = Stage::closed;
        connection_->cancel();
    }
    finish();
    // Released last, so the session can be freed once its connection has been cancelled.
    keepAliveUntilCancelled_.reset();
}

void BridgeAgentControlSession::cancelDeadline() {
    if (deadline_) {
        // std::exchange clears deadline_ before cancelling, so a second call does nothing.
        queue_.cancel(*std::exchange(deadline_, std::nullopt));
    }
}

} // namespace varnello
