/*
 * Runs one bridge client connection. It sends the bridge hello on ready, then decodes frames into
 * a queue of incoming messages and handles them one per turn. A command holds the queue until the
 * command intake acknowledges it, so commands are answered in order. Outgoing frames wait in
 * outgoing_ and only the front one is handed to the connection at a time; queuedSendBytes_ counts
 * the bytes not yet handed over, and reading pauses while that count is above
 * maximumQueuedSendBytes. A stall watch closes the session when sends stop completing, and a
 * half-closed peer keeps the session alive until its answers are out.
 */
#include "server/BridgeClientSession.h"

#include "protocol/TessaroBridgeFrameCodec.h"

#include <cassert>
#include <exception>
#include <utility>

namespace varnello {

BridgeClientSession::BridgeClientSession(Executor& queue, Uuid id,
                                         std::shared_ptr<TcpConnection> connection,
                                         TessaroBridgeHello bridgeHello,
                                         std::weak_ptr<BridgeCommandIntake> commands)
    : queue_(queue), id_(id), connection_(std::move(connection)),
      bridgeHello_(std::move(bridgeHello)), commands_(std::move(commands)) {}

void BridgeClientSession::start() {
    assert(queue_.isCurrent());
    std::weak_ptr<BridgeClientSession> weak = weak_from_this();
    connection_->setStateUpdateHandler(
        [weak](TcpConnection::State state, const std::optional<TransportError>&) {
            if (auto self = weak.lock()) {
                self->handleState(state);
            }
        });
    // The client must send its hello within helloTimeout or the session closes.
    helloTimer_ = queue_.postAfter(helloTimeout, [weak] {
        if (auto self = weak.lock()) {
            self->helloTimedOut();
        }
    });
    connection_->start();
}

void BridgeClientSession::handleState(TcpConnection::State state) {
    assert(queue_.isCurrent());
    switch (state) {
    case TcpConnection::State::ready:
        if (readState_ != ReadState::starting) {
            break;
        }
        // The bridge speaks first: its hello goes out before the first read.
        sendOwn(bridgeHello_);
        // Sending the hello closes the session when its frame fails to encode, so reading starts
        // only if the state is still starting.
        if (readState_ == ReadState::starting) {
            readState_ = ReadState::open;
            receiveNext();
        }
        break;
    case TcpConnection::State::failed:
    case TcpConnection::State::cancelled:
        connectionEnded();
        break;
    }
}

void BridgeClientSession::connectionEnded() {
    // Nothing more goes out on it: every frame fails now, the one in flight
    // too (its send fails with the connection).
    writeState_ = WriteState::closed;
    cancelTimers();
    failQueuedSends();
    finish();
    keepAliveUntilCancelled_.reset();
}

void BridgeClientSession::cancelTimers() {
    if (helloTimer_) {
        queue_.cancel(*std::exchange(helloTimer_, std::nullopt));
    }
    if (stallWatch_) {
        queue_.cancel(stallWatch_->nextCheck);
        stallWatch_.reset();
    }
}

void BridgeClientSession::helloTimedOut() {
    assert(queue_.isCurrent());
    helloTimer_.reset();
    // A client whose hello arrived in time, or a session that has already finished, is left alone.
    if (!tessaroHello_ && !didFinish_) {
        close();
    }
}

void BridgeClientSession::receiveNext() {
    std::weak_ptr<BridgeClientSession> weak = weak_from_this();
    connection_->receive(1, maximumReadBytes,
                         [weak](std::vector<std::uint8_t> content, bool isComplete,
                                const std::optional<TransportError>& error) {
                             if (auto self = weak.lock()) {
                                 self->handleReceived(content, isComplete, error.has_value());
                             }
                         });
}

void BridgeClientSession::handleReceived(const std::vector<std::uint8_t>& content, bool isComplete,
                                         bool hasError) {
    assert(queue_.isCurrent());
    if (readState_ != ReadState::open) {
        return;
    }
    // All frames decoded from this read are queued before any of them is handled.
    if (!content.empty()) {
        try {
            for (auto& message : decoder_.append(content)) {
                incoming_.push_back(std::move(message));
            }
        } catch (const std::exception&) {
            close();
            return;
        }
    }
    // A read error or the peer's end of stream is only recorded here; it takes effect once the
    // queued messages have been handled.
    if (hasError) {
        readState_ = ReadState::failed;
    } else if (isComplete) {
        readState_ = ReadState::peerFinished;
    }
    handleNextMessage();
}

void BridgeClientSession::handleNextMessage() {
    assert(queue_.isCurrent());
    if (readState_ == ReadState::closed) {
        return;
    }
    if (incoming_.empty()) {
        continueAfterMessages();
        return;
    }
    const TessaroBridgeMessage message = std::move(incoming_.front());
    incoming_.pop_front();
    handleMessage(message);
    // While a command awaits its acknowledgement the queue stops; handleAcknowledgement resumes
    // it.
    if (awaitingAcknowledgement_ || readState_ == ReadState::closed) {
        return;
    }
    if (incoming_.empty()) {
        // The read is used up: read on in this turn rather than spend another.
        continueAfterMessages();
    } else {
        // The rest is handled on later turns, one message each, so a large read does not hold the
        // queue.
        postNextMessage();
    }
}

void BridgeClientSession::postNextMessage() {
    std::weak_ptr<BridgeClientSession> weak = weak_from_this();
    queue_.post([weak] {
        if (auto self = weak.lock()) {
            self->handleNextMessage();
        }
    });
}

void BridgeClientSession::handleAcknowledgement(
    const TessaroBridgeAcknowledgement& acknowledgement) {
    assert(queue_.isCurrent());
    awaitingAcknowledgement_ = false;
    if (readState_ == ReadState::closed) {
        return;
    }
    sendOwn(acknowledgement);
    // The acknowledgement is queued before the next message is handled, so answers go out in
    // command order.
    postNextMessage();
}

void BridgeClientSession::continueAfterMessages() {
    switch (readState_) {
    case ReadState::open:
        // Backpressure: while more than maximumQueuedSendBytes wait to be handed to the
        // connection, no new read starts; handleSendCompletion restarts reading once the count is
        // back within the limit.
        if (queuedSendBytes_ > maximumQueuedSendBytes) {
            readState_ = ReadState::paused;
        } else {
            receiveNext();
        }
        return;
    case ReadState::failed:
        close();
        return;
    case ReadState::peerFinished:
        // A half-close still gets the answers to what it sent before.
        finish();
        if (!outgoing_.empty()) {
            // Out of the registry now: the session keeps itself until the
            // connection is cancelled, which also ends every send in flight.
            writeState_ = WriteState::draining;
            keepAliveUntilCancelled_ = shared_from_this();
        } else {
            cancelConnection();
        }
        return;
    case ReadState::starting:
    case ReadState::paused:
    case ReadState::closed:
        return;
    }
}

void BridgeClientSession::handleMessage(const TessaroBridgeMessage& message) {
    switch (message.type()) {
    case TessaroBridgeMessage::MessageType::hello: {
        const auto& hello = *message.bodyIf<TessaroBridgeHello>();
        // Only one hello is accepted, and it must come from a tessaro peer; a second hello or any
        // other role closes the session.
        if (tessaroHello_ || hello.role() != TessaroBridgePeerRole::tessaro) {
            close();
            return;
        }
        tessaroHello_ = hello;
        // The origin built from the hello is shared by every later command this session submits.
        origin_ = std::make_shared<const CommandOrigin>(CommandOrigin{id_, hello.displayName()});
        if (onHello) {
            onHello(id_, hello.displayName());
        }
        return;
    }
    case TessaroBridgeMessage::MessageType::command: {
        const auto& command = *message.bodyIf<TessaroBridgeCommand>();
        if (!tessaroHello_) {
            // A command sent before the hello is refused on the spot and does not hold the queue.
            sendOwn(TessaroBridgeAcknowledgement{command.id, TessaroBridgeAckStatus::rejected,
                                                 helloRequiredDetail});
            return;
        }
        awaitingAcknowledgement_ = true;
        std::weak_ptr<BridgeClientSession> weak = weak_from_this();
        auto completion = [weak](const TessaroBridgeAcknowledgement& acknowledgement) {
            if (auto self = weak.lock()) {
                self->handleAcknowledgement(acknowledgement);
            }
        };
        if (auto commands = commands_.lock()) {
            commands->submitFrom(origin_, command, std::move(completion));
        } else {
            // With the intake gone, the rejection is posted. It therefore reaches
            // handleAcknowledgement on a later turn, after handleNextMessage has seen
            // awaitingAcknowledgement_ set.
            queue_.post(
                [completion = std::move(completion),
                 answer = TessaroBridgeAcknowledgement{
                     command.id, TessaroBridgeAckStatus::rejected,
                     std::string(BridgeCommandIntake::unavailableDetail)}] { completion(answer); });
        }
        return;
    }
    case TessaroBridgeMessage::MessageType::acknowledgement:
    case TessaroBridgeMessage::MessageType::agentRequest:
        close();
        return;
    case TessaroBridgeMessage::MessageType::agentResponse:
        if (!tessaroHello_) {
            close();
            return;
        }
        if (onAgentResponse) {
            onAgentResponse(*message.bodyIf<TessaroBridgeAgentResponse>());
        }
        return;
    }
}

void BridgeClientSession::sendMessage(const TessaroBridgeMessage& message,
                                      FailureAction onFailure) {
    assert(queue_.isCurrent());
    auto fail = [&onFailure] {
        if (onFailure) {
            onFailure();
        }
    };
    // External sends are refused once the session has finished, which includes a draining
    // half-close, and onFailure then runs at once.
    if (didFinish_ || writeState_ == WriteState::closed) {
        return fail();
    }
    auto frame = frameOrClose(message);
    // Unlike sendOwn, an external frame is refused when it would push the waiting bytes over
    // maximumQueuedSendBytes. A failed encoding has already closed the session.
    if (!frame || queuedSendBytes_ + frame->size() > maximumQueuedSendBytes) {
        return fail();
    }
    enqueue(std::move(*frame), std::move(onFailure));
}

// The session's own answers are bounded by its reading, which pauses while
// they pile up.
void BridgeClientSession::sendOwn(const TessaroBridgeMessage& message) {
    // Nothing is sent while draining or after the connection is closed.
    if (writeState_ != WriteState::open) {
        return;
    }
    if (auto frame = frameOrClose(message)) {
        enqueue(std::move(*frame), {});
    }
}

std::optional<std::vector<std::uint8_t>>
BridgeClientSession::frameOrClose(const TessaroBridgeMessage& message) {
    try {
        return encodeFrame(message);
    } catch (const std::exception&) {
        close();
        return std::nullopt;
    }
}

void BridgeClientSession::enqueue(std::vector<std::uint8_t> frame, FailureAction onFailure) {
    queuedSendBytes_ += frame.size();
    outgoing_.push_back(Outgoing{std::move(frame), std::move(onFailure)});
    // A queue of one means no send was in flight, so this frame goes out now; otherwise
    // handleSendCompletion sends it in turn.
    if (outgoing_.size() == 1) {
        sendFront();
    }
}

// The front frame goes to the connection; it stays in the queue until its send
// completes.
void BridgeClientSession::sendFront() {
    auto& front = outgoing_.front();
    // The frame is moved out, so its entry keeps only its failure action until the send completes.
    queuedSendBytes_ -= front.frame.size();
    watchForStall();
    std::weak_ptr<BridgeClientSession> weak = weak_from_this();
    connection_->send(std::move(front.frame), [weak](const std::optional<TransportError>& error) {
        if (auto self = weak.lock()) {
            self->handleSendCompletion(error.has_value());
        }
    });
}

void BridgeClientSession::handleSendCompletion(bool hasError) {
    assert(queue_.isCurrent());
    // Counted for every completion; the stall watch compares this count between checks.
    ++completedSends_;
    if (writeState_ == WriteState::closed) {
        // Its frame failed with the others when the connection ended.
        return;
    }
    if (hasError) {
        close();
        return;
    }
    outgoing_.pop_front();
    if (!outgoing_.empty()) {
        sendFront();
    } else if (writeState_ == WriteState::draining) {
        cancelConnection();
        return;
    }
    // Reading paused by continueAfterMessages resumes once the waiting bytes are back within the
    // limit.
    if (readState_ == ReadState::paused && queuedSendBytes_ <= maximumQueuedSendBytes) {
        readState_ = ReadState::open;
        receiveNext();
    }
}

void BridgeClientSession::watchForStall() {
    if (!stallWatch_) {
        // Started by the first send of a busy spell and kept until a check finds the queue empty.
        stallWatch_ = StallWatch{completedSends_, 0, postStallCheck()};
    }
}

Executor::TimerId BridgeClientSession::postStallCheck() {
    std::weak_ptr<BridgeClientSession> weak = weak_from_this();
    return queue_.postAfter(sendStallTimeout / stallChecks, [weak] {
        if (auto self = weak.lock()) {
            self->checkForStall();
        }
    });
}

void BridgeClientSession::checkForStall() {
    assert(queue_.isCurrent());
    if (outgoing_.empty()) {
        stallWatch_.reset();
        return;
    }
    // Any completion since the last check resets the quiet count. Checks come sendStallTimeout
    // divided by stallChecks apart, so stallChecks quiet checks in a row, spanning about
    // sendStallTimeout, close the session.
    if (stallWatch_->completedSends != completedSends_) {
        stallWatch_->completedSends = completedSends_;
        stallWatch_->quietChecks = 0;
    } else if (++stallWatch_->quietChecks >= stallChecks) {
        close();
        return;
    }
    stallWatch_->nextCheck = postStallCheck();
}

void BridgeClientSession::failQueuedSends() {
    // The queue is moved out first, so a failure action that tries to send again finds an empty
    // queue and a zero byte count.
    auto failed = std::move(outgoing_);
    outgoing_.clear();
    queuedSendBytes_ = 0;
    for (auto& item : failed) {
        if (item.onFailure) {
            item.onFailure();
        }
    }
}

void BridgeClientSession::cancelConnection() {
    // Reading stops for good, and the connection is cancelled only once.
    readState_ = ReadState::closed;
    cancelTimers();
    if (writeState_ != WriteState::closed) {
        writeState_ = WriteState::closed;
        connection_->cancel();
    }
    // Releasing the self-reference last lets a draining session be freed once it has cancelled.
    keepAliveUntilCancelled_.reset();
}

void BridgeClientSession::finish() {
    assert(queue_.isCurrent());
    if (didFinish_) {
        return;
    }
    didFinish_ = true;
    readState_ = ReadState::closed;
    if (onFinished) {
        onFinished(id_);
    }
}

void BridgeClientSession::close() {
    assert(queue_.isCurrent());
    // Cancelling first closes the write state, so the failure actions run when no send can start,
    // and only then does the session finish.
    cancelConnection();
    failQueuedSends();
    finish();
}

} // namespace varnello
