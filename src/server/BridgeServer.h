#pragma once

#include "protocol/TessaroBridgeAgentRequest.h"
#include "protocol/TessaroBridgeAgentResponse.h"
#include "server/AgentRequestRouter.h"
#include "server/BonjourPublisher.h"
#include "server/BridgeAgentControlSession.h"
#include "server/BridgeClientSession.h"
#include "server/BridgeCommandIntake.h"
#include "server/BridgeConnectionObserver.h"
#include "server/BridgeServerState.h"
#include "server/ConnectionLimits.h"
#include "server/TcpConnection.h"
#include "server/TcpListener.h"
#include "server/TcpTransport.h"
#include "support/Executor.h"
#include "support/Uuid.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace varnello {

// The network side of the bridge: the iPad listener (advertised through
// DNS-SD), the Agent API listener on 127.0.0.1 port 54884, the sessions of
// both, and the routing of agent requests. Reports every state or client-count
// change through onStatusChange.
//
// Must be owned by a std::shared_ptr. Construction, onStatusChange, start and
// statusText belong to the main thread; stop may be called from any thread;
// everything else runs on the server queue.
class BridgeServer : public std::enable_shared_from_this<BridgeServer> {
public:
    // Called on the server queue (once, for starting, on the main thread from
    // start); the receiver hops to its own thread.
    using StatusChangeHandler =
        std::function<void(const BridgeServerState& state, std::int64_t clientCount)>;

    static constexpr std::uint16_t agentControlPort = 54884;
    // A fixed iPad port that another program holds is tried again this often, until
    // it is free.
    static constexpr std::chrono::seconds takenPortRetryInterval{2};

    // `bridgeID` and `bridgeName` are the bridge's identity, as its hello and its
    // advertisement carry them. `mainThread` takes every call of the publisher, which
    // the server owns from here on and destroys there; every listener, connection,
    // timer and command runs on `serverQueue`, and so must the transport's handlers.
    // The executors and the transport must outlive the server.
    BridgeServer(std::string bridgeID, std::string bridgeName,
                 std::weak_ptr<BridgeCommandIntake> commands, Executor& mainThread,
                 Executor& serverQueue, TcpTransport& transport,
                 std::unique_ptr<BonjourPublisher> bonjourPublisher);
    ~BridgeServer();

    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // Set before start.
    StatusChangeHandler onStatusChange;
    // Set before start; by default the caps for this process's descriptor limit.
    void setConnectionLimits(ConnectionLimits limits);
    // Set before start: told of every iPad connection, its hello and its end, while
    // it watches. Held weakly.
    void setConnectionObserver(std::weak_ptr<BridgeConnectionObserver> observer);

    // Creates and starts both listeners; does nothing when already started.
    // The iPad listener takes `iPadPort` when given, else a port the system
    // chooses. A fixed port that is taken is never replaced by another: the state
    // is waiting while it is tried again every takenPortRetryInterval. Throws
    // TransportError when either listener cannot be created; then
    // nothing was started. Main thread.
    void start(std::optional<std::uint16_t> iPadPort = std::nullopt);
    // Returns at once. On the server queue it then answers every pending
    // agent request, closes every session, cancels both listeners, withdraws
    // the advertisement and reports stopped with no clients.
    void stop();

    static std::string statusText(const BridgeServerState& state) { return state.statusText(); }

    // Server queue only from here on.
    const BridgeServerState& state() const noexcept;
    std::int64_t clientCount() const noexcept;
    // The display names of the iPads that said hello, in the order they connected:
    // those the Agent API's device list names.
    std::vector<std::string> connectedIPadNames() const;

    void removeSession(const Uuid& id);
    void removeAgentControlSession(const Uuid& id);
    void routeAgentRequest(const TessaroBridgeAgentRequest& request,
                           AgentRequestRouter::Completion completion);
    void completeAgentRequest(const TessaroBridgeAgentResponse& response);

private:
    std::shared_ptr<TcpListener> makeIPadListener();
    void startAgentControlListener(std::shared_ptr<TcpListener>& created);
    void retryTakenPort();
    void handleListenerState(const TcpListener* reporter, TcpListener::State state,
                             const std::optional<TransportError>& error);
    void acceptClientConnection(std::shared_ptr<TcpConnection> connection);
    void acceptAgentControlConnection(std::shared_ptr<TcpConnection> connection);
    bool makeRoomForClient();
    void shutDown();
    void setState(BridgeServerState state);
    // setState, unless the state is that already.
    void changeState(BridgeServerState state);
    void reportStatus();
    void withdrawOnMain();
    // The observer, when it watches now.
    std::shared_ptr<BridgeConnectionObserver> watchingObserver() const;

    std::string bridgeID_;
    std::string bridgeName_;
    // Where every session hands its commands; owned above the server.
    std::weak_ptr<BridgeCommandIntake> commands_;
    std::weak_ptr<BridgeConnectionObserver> observer_;
    Executor& mainExecutor_;
    Executor& queue_;
    TcpTransport& transport_;
    // Shared only with work posted to the main thread.
    std::shared_ptr<BonjourPublisher> bonjourPublisher_;
    std::shared_ptr<TcpListener> listener_;
    // The iPad port asked for at start; nullopt: the system chooses.
    std::optional<std::uint16_t> iPadPort_;
    // The next try of a taken fixed port, while one is due.
    std::optional<Executor::TimerId> retryTimer_;
    std::shared_ptr<TcpListener> agentControlListener_;
    ConnectionLimits limits_;
    // In the order they connected, which is also the order of device lists.
    std::vector<std::shared_ptr<BridgeClientSession>> sessions_;
    // Every iPad session that may still hold its connection, finished ones
    // sending their last answers included, in the order they connected: what
    // the cap counts, and where the oldest without a hello is found to give way.
    std::vector<std::weak_ptr<BridgeClientSession>> clientConnections_;
    std::unordered_map<Uuid, std::shared_ptr<BridgeAgentControlSession>> agentControlSessions_;
    std::shared_ptr<AgentRequestRouter> router_;
    BridgeServerState state_ = BridgeServerState::stopped();
};

} // namespace varnello
