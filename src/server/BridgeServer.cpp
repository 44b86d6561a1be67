/*
 * Runs the bridge's two TCP listeners (one for iPads, with keepalive, on a fixed or any port; one
 * for the agent control API on loopback) and keeps the sessions they accept. Configuration and
 * start run on the main executor, while listener reports, sessions, agent routing and shutdown run
 * on the server queue. The publisher is reached only through work posted to the main executor. The
 * iPad listener's reports set the server state and the Bonjour advertisement, and a fixed port
 * found taken is retried on a timer. Every handler holds the server weakly, so callbacks that
 * arrive after it is gone do nothing.
 */
#include "server/BridgeServer.h"

#include "protocol/TessaroBridgeConstants.h"
#include "protocol/TessaroBridgeHello.h"
#include "server/BonjourAdvertisement.h"
#include "server/DescriptorLimit.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <exception>
#include <utility>

namespace varnello {

namespace {

// Also the failure text when a listener reports a state no case below matches.
constexpr const char* unknownNetworkStatus = "Unknown network status";

// A listener may report a state without an error; the state still needs text, so the fixed status
// text stands in for the description.
std::string describe(const std::optional<TransportError>& error) {
    return error ? error->description() : std::string(unknownNetworkStatus);
}

} // namespace

// The limits start from the process's descriptor limit until setConnectionLimits replaces them.
BridgeServer::BridgeServer(std::string bridgeID, std::string bridgeName,
                           std::weak_ptr<BridgeCommandIntake> commands, Executor& mainThread,
                           Executor& serverQueue, TcpTransport& transport,
                           std::unique_ptr<BonjourPublisher> bonjourPublisher)
    : bridgeID_(std::move(bridgeID)), bridgeName_(std::move(bridgeName)),
      commands_(std::move(commands)), mainExecutor_(mainThread), queue_(serverQueue),
      transport_(transport), bonjourPublisher_(std::move(bonjourPublisher)),
      limits_(ConnectionLimits::forDescriptorLimit(descriptorLimit())),
      router_(std::make_shared<AgentRequestRouter>(queue_)) {}

// Only connections accepted afterwards see the new caps; open sessions are not closed to meet
// them.
void BridgeServer::setConnectionLimits(ConnectionLimits limits) {
    assert(mainExecutor_.isCurrent());
    limits_ = limits;
}

void BridgeServer::setConnectionObserver(std::weak_ptr<BridgeConnectionObserver> observer) {
    assert(mainExecutor_.isCurrent());
    observer_ = std::move(observer);
}

// Null when the observer is gone or nobody watches, so callers also skip building the arguments of
// the call.
std::shared_ptr<BridgeConnectionObserver> BridgeServer::watchingObserver() const {
    auto observer = observer_.lock();
    return observer && observer->watching() ? observer : nullptr;
}

// The lambda takes the registries and listeners into itself, so the sessions stay alive until they
// are closed on the queue, after the server itself is gone.
BridgeServer::~BridgeServer() {
    // Whatever is still open belongs to the server queue; the sessions'
    // callbacks find the server gone and do nothing.
    auto closeAll = [sessions = std::move(sessions_), controls = std::move(agentControlSessions_),
                     listener = listener_, agentListener = agentControlListener_] {
        for (const auto& session : sessions) {
            session->close();
        }
        for (const auto& [id, control] : controls) {
            control->close();
        }
        if (listener) {
            listener->cancel();
        }
        if (agentListener) {
            agentListener->cancel();
        }
    };
    // On the queue the closing runs at once; from any other thread it is posted, so the sessions
    // are touched only on their own queue.
    if (queue_.isCurrent()) {
        closeAll();
    } else {
        queue_.post(std::move(closeAll));
    }
    // The publisher goes with this last piece of work, on the main thread.
    mainExecutor_.post([publisher = std::move(bonjourPublisher_)] {
        if (publisher) {
            publisher->stop();
        }
    });
}

// Main thread only; a second call while the iPad listener exists does nothing.
void BridgeServer::start(std::optional<std::uint16_t> iPadPort) {
    assert(mainExecutor_.isCurrent());
    if (listener_) {
        return;
    }
    // Kept so that retryTakenPort rebuilds the listener on the same port.
    iPadPort_ = iPadPort;
    auto listener = makeIPadListener();

    std::shared_ptr<TcpListener> agentListener;
    startAgentControlListener(agentListener);

    listener_ = listener;
    setState(BridgeServerState::starting());
    // Started on the server queue, where handleListenerState and acceptClientConnection assert
    // they run.
    queue_.post([listener] { listener->start(); });
}

// Called from start on the main thread and from retryTakenPort on the server queue; each call
// makes a new listener that the caller must store in listener_ before its reports count.
std::shared_ptr<TcpListener> BridgeServer::makeIPadListener() {
    TcpListenerParameters parameters;
    parameters.keepalive = TcpKeepalive{};
    parameters.allowLocalEndpointReuse = true;
    parameters.localPort = iPadPort_;
    auto listener = transport_.makeListener(parameters);

    std::weak_ptr<BridgeServer> weak = weak_from_this();
    // Only compared with listener_ in handleListenerState, so that reports from a listener already
    // replaced or let go are ignored.
    const TcpListener* reporter = listener.get();
    listener->setStateUpdateHandler(
        [weak, reporter](TcpListener::State state, const std::optional<TransportError>& error) {
            if (auto self = weak.lock()) {
                self->handleListenerState(reporter, state, error);
            }
        });
    listener->setNewConnectionHandler([weak](std::shared_ptr<TcpConnection> connection) {
        if (auto self = weak.lock()) {
            self->acceptClientConnection(std::move(connection));
        }
    });
    return listener;
}

// Binds loopback only, so only local processes reach the Agent API; the new listener is handed
// back through created and also kept in agentControlListener_.
void BridgeServer::startAgentControlListener(std::shared_ptr<TcpListener>& created) {
    TcpListenerParameters parameters;
    parameters.requiredLocalEndpoint = TcpEndpoint{"127.0.0.1", agentControlPort};
    // Without reuse, the connections this bridge closed a moment ago (TIME_WAIT)
    // would keep a restarted bridge off its own port for a minute. A port held
    // by another listener is still refused.
    parameters.allowLocalEndpointReuse = true;
    created = transport_.makeListener(parameters);

    std::weak_ptr<BridgeServer> weak = weak_from_this();
    const TcpListener* reporter = created.get();
    created->setStateUpdateHandler(
        [weak, reporter](TcpListener::State state, const std::optional<TransportError>&) {
            // The pointer check keeps a late failure report from an earlier listener from dropping
            // the current one.
            auto self = weak.lock();
            // A taken port only costs the Agent API; iPads are still served.
            if (self && state == TcpListener::State::failed &&
                self->agentControlListener_.get() == reporter) {
                self->agentControlListener_.reset();
            }
        });
    created->setNewConnectionHandler([weak](std::shared_ptr<TcpConnection> connection) {
        if (auto self = weak.lock()) {
            self->acceptAgentControlConnection(std::move(connection));
        }
    });
    agentControlListener_ = created;
    queue_.post([created] { created->start(); });
}

void BridgeServer::handleListenerState(const TcpListener* reporter, TcpListener::State state,
                                       const std::optional<TransportError>& error) {
    // The switch covers every state; the line after it handles a value outside them.
    assert(queue_.isCurrent());
    // A listener this server has already let go of (after a failure or stop)
    // still reports its cancellation; that must not overwrite the state.
    if (listener_.get() != reporter) {
        return;
    }
    switch (state) {
    case TcpListener::State::setup:
        setState(BridgeServerState::starting());
        return;
    case TcpListener::State::waiting:
        setState(BridgeServerState::waiting(describe(error)));
        return;
    case TcpListener::State::ready: {
        // The port is the one the listener bound, so a listener started without a fixed port
        // advertises the port it actually got; 0 only if the listener reports none.
        const std::uint16_t port = listener_->port().value_or(0);
        mainExecutor_.post([publisher = bonjourPublisher_,
                            name = bonjourServiceName(bridgeName_, bridgeID_),
                            txt = bonjourTxtRecord(bridgeName_, bridgeID_), port] {
            if (publisher) {
                publisher->publish(name, port, txt);
            }
        });
        setState(BridgeServerState::ready(port));
        return;
    }
    case TcpListener::State::failed: {
        // listener_ is emptied before the cancel, so the cancelled report that follows fails the
        // reporter check and cannot replace the state set here with stopped.
        auto failed = std::move(listener_);
        failed->cancel();
        withdrawOnMain();
        // A port fixed for a firewall rule is worth waiting for; another would
        // be closed to the iPads anyway.
        if (iPadPort_ && error && error->errorNumber() == EADDRINUSE) {
            // changeState reports only a real change, so repeated retries against the same taken
            // port do not report the same state again.
            changeState(
                BridgeServerState::portTaken(*iPadPort_, error->description(),
                                             static_cast<int>(takenPortRetryInterval.count())));
            // Kept in retryTimer_ so that shutDown can cancel a pending retry.
            retryTimer_ = queue_.postAfter(takenPortRetryInterval, [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->retryTakenPort();
                }
            });
            return;
        }
        setState(BridgeServerState::failed(describe(error)));
        return;
    }
    case TcpListener::State::cancelled:
        listener_.reset();
        withdrawOnMain();
        setState(BridgeServerState::stopped());
        return;
    }
    setState(BridgeServerState::failed(unknownNetworkStatus));
}

void BridgeServer::retryTakenPort() {
    assert(queue_.isCurrent());
    retryTimer_.reset();
    // Stopped meanwhile, or already listening again.
    if (listener_ || state_.kind() != BridgeServerState::Case::waiting) {
        return;
    }
    // A listener that fails to bind again comes back through the failed case, which schedules the
    // next retry; failing to build one ends the retries.
    try {
        listener_ = makeIPadListener();
    } catch (const TransportError& error) {
        setState(BridgeServerState::failed(error.description()));
        return;
    }
    listener_->start();
}

void BridgeServer::acceptClientConnection(std::shared_ptr<TcpConnection> connection) {
    assert(queue_.isCurrent());
    // Without a listener the server is stopping or stopped, so connections still arriving are
    // refused like those over the cap.
    if (!listener_ || !makeRoomForClient()) {
        // Accepted and closed at once, so that the backlog never fills.
        connection->cancel();
        return;
    }
    // Built before any session or observer report, so a hello that cannot be made only cancels the
    // connection.
    std::optional<TessaroBridgeHello> hello;
    try {
        hello = TessaroBridgeHello::make(
            TessaroBridgePeerRole::bridge, supportedProtocolVersion, bridgeID_, bridgeName_,
            {TessaroBridgeCapability::midi, TessaroBridgeCapability::osc});
    } catch (const std::exception&) {
        connection->cancel();
        return;
    }
    const Uuid sessionID = Uuid::random();
    // Reported under the session's ID before the session exists, so the iPadSaidHello and
    // iPadDisconnected reports that follow carry the same ID.
    if (const auto observer = watchingObserver()) {
        observer->iPadConnected(sessionID, connection->peerAddress());
    }
    auto session = std::make_shared<BridgeClientSession>(queue_, sessionID, std::move(connection),
                                                         std::move(*hello), commands_);
    std::weak_ptr<BridgeServer> weak = weak_from_this();
    session->onFinished = [weak](const Uuid& id) {
        if (auto self = weak.lock()) {
            self->removeSession(id);
        }
    };
    session->onAgentResponse = [weak](const TessaroBridgeAgentResponse& response) {
        if (auto self = weak.lock()) {
            self->completeAgentRequest(response);
        }
    };
    session->onHello = [weak](const Uuid& connectionID, const std::string& displayName) {
        if (auto self = weak.lock()) {
            if (const auto observer = self->watchingObserver()) {
                observer->iPadSaidHello(connectionID, displayName);
            }
        }
    };
    // sessions_ owns the session until its onFinished removes it; clientConnections_ holds it
    // weakly and keeps counting it while a finished session still holds its connection.
    sessions_.push_back(session);
    clientConnections_.push_back(session);
    // Reported before start, so the client count already includes this session.
    reportStatus();
    session->start();
}

// At the cap, the oldest connection without a valid hello gives way: an iPad
// says hello at once, so it is a device that connected and never spoke. It is
// looked for among every connection the cap counts, finished sessions that
// still send the answers of a half-close included.
bool BridgeServer::makeRoomForClient() {
    // Sessions that are gone or hold no descriptor stop counting; this also means every entry left
    // can be locked below.
    std::erase_if(clientConnections_, [](const auto& weak) {
        const auto session = weak.lock();
        return !session || !session->holdsConnection();
    });
    if (clientConnections_.size() < limits_.maximumClientConnections) {
        return true;
    }
    const auto silent = std::find_if(clientConnections_.begin(), clientConnections_.end(),
                                     [](const auto& weak) { return !weak.lock()->tessaroHello(); });
    // With a full cap and every connection past its hello, the new connection is refused rather
    // than dropping an iPad.
    if (silent == clientConnections_.end()) {
        return false;
    }
    const auto evicted = silent->lock();
    // Erased before close, whose onFinished reaches removeSession; that touches sessions_, not
    // this list.
    clientConnections_.erase(silent);
    evicted->close();
    // Example: cap 4 with four live entries, one of them silent: it is closed and erased, and 3 <
    // 4 lets the new connection in.
    return clientConnections_.size() < limits_.maximumClientConnections;
}

void BridgeServer::acceptAgentControlConnection(std::shared_ptr<TcpConnection> connection) {
    assert(queue_.isCurrent());
    // Control connections are capped by count alone, with no eviction.
    if (!agentControlListener_ ||
        agentControlSessions_.size() >= limits_.maximumAgentControlConnections) {
        connection->cancel();
        return;
    }
    std::weak_ptr<BridgeServer> weak = weak_from_this();
    auto session = std::make_shared<BridgeAgentControlSession>(
        queue_, Uuid::random(), std::move(connection),
        [weak](const TessaroBridgeAgentRequest& request,
               BridgeAgentControlSession::ResponseCompletion completion) {
            if (auto self = weak.lock()) {
                self->routeAgentRequest(request, std::move(completion));
            }
        });
    session->onFinished = [weak](const Uuid& id) {
        if (auto self = weak.lock()) {
            self->removeAgentControlSession(id);
        }
    };
    // Keyed by ID so that its onFinished can remove it directly.
    agentControlSessions_.emplace(session->id(), session);
    session->start();
}

void BridgeServer::removeSession(const Uuid& id) {
    assert(queue_.isCurrent());
    const auto found = std::find_if(sessions_.begin(), sessions_.end(),
                                    [&id](const auto& session) { return session->id() == id; });
    // An unknown ID still reports the status, leaving the observer untold.
    if (found == sessions_.end()) {
        reportStatus();
        return;
    }
    // Held while it leaves the registry, so its hello can still be read for the observer.
    const auto session = *found;
    sessions_.erase(found);
    reportStatus();
    if (const auto observer = watchingObserver()) {
        const auto& hello = session->tessaroHello();
        observer->iPadDisconnected(id, hello ? std::optional(hello->displayName()) : std::nullopt);
    }
}

void BridgeServer::removeAgentControlSession(const Uuid& id) {
    assert(queue_.isCurrent());
    agentControlSessions_.erase(id);
}

void BridgeServer::routeAgentRequest(const TessaroBridgeAgentRequest& request,
                                     AgentRequestRouter::Completion completion) {
    assert(queue_.isCurrent());
    // A copy: routing may close a session, which leaves the registry.
    const auto sessions = sessions_;
    router_->route(request, sessions, std::move(completion));
}

void BridgeServer::completeAgentRequest(const TessaroBridgeAgentResponse& response) {
    assert(queue_.isCurrent());
    router_->complete(response);
}

// Posted with a strong reference, so shutDown runs even if the last other owner lets go meanwhile;
// no thread assertion is made here.
void BridgeServer::stop() {
    queue_.post([self = shared_from_this()] { self->shutDown(); });
}

void BridgeServer::shutDown() {
    assert(queue_.isCurrent());
    // The registries are emptied first, so the removeSession calls that closing sessions trigger
    // find nothing and only report the status.
    auto sessions = std::move(sessions_);
    // A moved-from vector is valid but unspecified; clearing it makes it certainly empty.
    sessions_.clear();
    clientConnections_.clear();
    auto controls = std::move(agentControlSessions_);
    agentControlSessions_.clear();

    // Answered before any session closes, so that each waiting agent gets
    // this answer (not a send failure) and its connection stays open until
    // the answer is out.
    router_->answerAllStopping();
    for (const auto& session : sessions) {
        session->close();
    }
    for (const auto& [id, control] : controls) {
        // A control session still sending an answer is left open so the stopping answer reaches
        // its agent; it leaves through its own onFinished.
        if (!control->isResponding()) {
            control->close();
        }
    }
    if (auto listener = std::move(listener_)) {
        listener->cancel();
    }
    if (retryTimer_) {
        queue_.cancel(*retryTimer_);
        retryTimer_.reset();
    }
    if (auto agentListener = std::move(agentControlListener_)) {
        agentListener->cancel();
    }
    withdrawOnMain();
    // The old listener's cancelled report comes later and is dropped by the reporter check, so
    // this state stands.
    setState(BridgeServerState::stopped());
}

const BridgeServerState& BridgeServer::state() const noexcept {
    assert(queue_.isCurrent());
    return state_;
}

// Counts registered sessions, hello or not; finished sessions still sending after a half-close are
// no longer counted.
std::int64_t BridgeServer::clientCount() const noexcept {
    assert(queue_.isCurrent());
    return static_cast<std::int64_t>(sessions_.size());
}

// Only sessions whose hello was accepted, in the order they were accepted.
std::vector<std::string> BridgeServer::connectedIPadNames() const {
    assert(queue_.isCurrent());
    std::vector<std::string> names;
    for (const auto& session : sessions_) {
        if (const auto& hello = session->tessaroHello()) {
            names.push_back(hello->displayName());
        }
    }
    return names;
}

void BridgeServer::setState(BridgeServerState state) {
    state_ = std::move(state);
    reportStatus();
}

// Like setState, but reports only when the new state differs from the current one.
void BridgeServer::changeState(BridgeServerState state) {
    if (!(state == state_)) {
        setState(std::move(state));
    }
}

void BridgeServer::reportStatus() {
    if (onStatusChange) {
        // The count reported is always that of sessions_, the same as clientCount.
        onStatusChange(state_, static_cast<std::int64_t>(sessions_.size()));
    }
}

// Stops the advertisement on the main thread; a null publisher is skipped.
void BridgeServer::withdrawOnMain() {
    mainExecutor_.post([publisher = bonjourPublisher_] {
        if (publisher) {
            publisher->stop();
        }
    });
}

} // namespace varnello
