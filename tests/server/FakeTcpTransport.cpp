/*
 * Implements the test-side fakes. A connection holds at most one pending receive and a queue of
 * send completions. A listener passes connections made by the test to the server's handler, and
 * the transport records the parameters of each listener it is asked for. Work a real transport
 * would do later, such as auto-completed sends and the effects of cancel, is posted on the shared
 * queue and captures only a weak pointer, so a fake released before the queue runs does nothing.
 * Tests drive everything else directly through deliver, completeSend, report and connect.
 */
#include "server/FakeTcpTransport.h"

#include <cassert>

namespace varnello::testing {

namespace {

// Completes the waiting sends and the pending receive when a connection is cancelled.
const TransportError cancelledError{125, "Operation canceled"};

} // namespace

void FakeTcpConnection::receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                                ReceiveCompletion completion) {
    assert(!pendingReceive_ && "only one receive at a time");
    // Only the first receive sets this, recording how many bytes had gone out before the peer was
    // first read.
    if (!bytesSentBeforeFirstReceive) {
        bytesSentBeforeFirstReceive = sentBytes.size();
    }
    ++receiveCalls;
    lastMinimumLength = minimumIncompleteLength;
    lastMaximumLength = maximumLength;
    pendingReceive_ = std::move(completion);
}

void FakeTcpConnection::send(std::vector<std::uint8_t> content, SendCompletion completion) {
    assert(waitingSends_.empty() && "only one send at a time");
    ++sendCalls;
    sentBytes.insert(sentBytes.end(), content.begin(), content.end());
    waitingSends_.push_back(std::move(completion));
    if (completeSendsAutomatically) {
        // Completion is deferred to the queue, so the sender's completion never runs inside send
        // itself.
        queue_.post([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->completeSend();
            }
        });
    }
}

void FakeTcpConnection::cancel() {
    ++cancelCount;
    // Only the first cancel posts the teardown; later calls only count.
    if (cancelCount > 1) {
        return;
    }
    queue_.post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // Fails every waiting send, then the pending receive, and reports cancelled last, so the
        // error reaches each completion before the state change.
        while (self->completeSend(cancelledError)) {
        }
        if (self->pendingReceive_) {
            self->deliver({}, false, cancelledError);
        }
        self->report(State::cancelled);
    });
}

void FakeTcpConnection::report(State state, std::optional<TransportError> error) {
    if (stateHandler_) {
        stateHandler_(state, error);
    }
}

bool FakeTcpConnection::deliver(std::vector<std::uint8_t> content, bool isComplete,
                                std::optional<TransportError> error) {
    if (!pendingReceive_) {
        return false;
    }
    // The completion is moved out and cleared before it runs, so it may issue the next receive
    // without tripping the one-at-a-time assert.
    auto completion = std::move(pendingReceive_);
    pendingReceive_ = nullptr;
    completion(std::move(content), isComplete, error);
    return true;
}

bool FakeTcpConnection::completeSend(std::optional<TransportError> error) {
    if (waitingSends_.empty()) {
        return false;
    }
    auto completion = std::move(waitingSends_.front());
    waitingSends_.pop_front();
    completion(error);
    return true;
}

void FakeTcpListener::cancel() {
    ++cancelCount;
    // Unlike a connection, a listener posts a cancelled report on every cancel.
    queue_.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->report(State::cancelled);
        }
    });
}

void FakeTcpListener::report(State state, std::optional<TransportError> error) {
    if (stateHandler_) {
        stateHandler_(state, error);
    }
}

std::shared_ptr<FakeTcpConnection> FakeTcpListener::connect() {
    // The new connection is handed to the server synchronously; tests run the queue afterwards to
    // see what follows.
    auto connection = std::make_shared<FakeTcpConnection>(queue_);
    if (connectionHandler_) {
        connectionHandler_(connection);
    }
    return connection;
}

std::shared_ptr<TcpListener> FakeTcpTransport::makeListener(const TcpListenerParameters& given) {
    // Parameters are recorded even for the failing creation, so parameters.size() counts attempts
    // while listeners holds only the listeners actually made.
    if (failingCreation == parameters.size()) {
        parameters.push_back(given);
        throw creationError;
    }
    parameters.push_back(given);
    auto listener = std::make_shared<FakeTcpListener>(queue_);
    listeners.push_back(listener);
    return listener;
}

} // namespace varnello::testing
