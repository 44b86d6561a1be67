#include "bridge/BridgeCoordinator.h"

#include "outputs/OSCForwarder.h"
#include "outputs/VirtualMIDISource.h"

#include <cassert>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace varnello {

namespace {

// Once when the MIDI output goes, once when it is back.
void logMIDIConnection(const Logger& logger, MIDIConnectionState state, MIDIStatus status) {
    switch (state) {
    case MIDIConnectionState::lost:
        logger.error("MIDI output lost (status " + std::to_string(status) +
                     "); reopening it every second");
        return;
    case MIDIConnectionState::connected:
        logger.notice("MIDI output is back");
        return;
    }
}

} // namespace

std::shared_ptr<BridgeCoordinator>
BridgeCoordinator::create(std::shared_ptr<BridgePreferences> preferences, BridgeParts parts) {
    std::shared_ptr<BridgeCoordinator> coordinator(
        new BridgeCoordinator(std::move(preferences), std::move(parts)));
    coordinator->observePreferences();
    coordinator->observeLedgerFill();
    return coordinator;
}

BridgeCoordinator::BridgeCoordinator(std::shared_ptr<BridgePreferences> preferences,
                                     BridgeParts parts)
    : mainExecutor_(parts.mainThread), serviceNotifier_(std::move(parts.serviceNotifier)),
      logger_(std::move(parts.logSink), "runtime"), iPadPort_(parts.iPadPort),
      identity_(std::move(parts.identity)), preferences_(std::move(preferences)),
      road_(std::make_shared<BridgeCommandRoad>(preferences_, std::move(parts.oscForwarder),
                                                std::move(parts.midiSource),
                                                std::move(parts.ledger))),
      serverQueue_(std::move(parts.serverQueue)), transport_(std::move(parts.transport)),
      watchdog_(std::move(parts.watchdog)), bonjourPublisher_(std::move(parts.bonjourPublisher)) {
    assertOnMainThread();
    road_->runOn(*serverQueue_);
    // Sends run on the server queue, so a lost MIDI client is reopened there too.
    road_->midiSource().reopenOn(*serverQueue_,
                                 [logger = logger_](MIDIConnectionState state, MIDIStatus status) {
                                     logMIDIConnection(logger, state, status);
                                 });
}

BridgeCoordinator::~BridgeCoordinator() {
    assertOnMainThread();
    if (preferencesObserver_) {
        preferences_->removeObserver(*preferencesObserver_);
    }
    finishServer(stopGrace);
}

void BridgeCoordinator::observePreferences() {
    preferencesObserver_ = preferences_->addObserver(
        [weak = weak_from_this()](const BridgePreferences::Notification&) {
            if (auto self = weak.lock()) {
                self->publishSnapshot();
            }
        });
}

void BridgeCoordinator::observeLedgerFill() {
    // Runs on the server queue: the coordinator is looked up only on the main thread,
    // so that it is never released on the queue.
    road_->onLedgerFillChange = [weak = weak_from_this(), &main = mainExecutor_] {
        main.post([weak] {
            if (auto self = weak.lock()) {
                self->publishSnapshot();
            }
        });
    };
}

BridgeServer& BridgeCoordinator::server() {
    assertOnMainThread();
    if (!server_) {
        server_ = std::make_shared<BridgeServer>(identity_.id, identity_.displayName, road_,
                                                 mainExecutor_, *serverQueue_, *transport_,
                                                 std::move(bonjourPublisher_));
    }
    return *server_;
}

void BridgeCoordinator::start() {
    assertOnMainThread();
    try {
        BridgeServer& bridgeServer = server();
        bridgeServer.onStatusChange = [weak = weak_from_this(),
                                       &main = mainExecutor_](const BridgeServerState& state,
                                                              std::int64_t clientCount) {
            main.post([weak, state, clientCount] {
                if (auto self = weak.lock()) {
                    self->applyServerStatus(state, clientCount);
                }
            });
        };
        bridgeServer.start(iPadPort_);
    } catch (const std::exception& error) {
        const std::string description = error.what();
        logger_.error("Could not start Bonjour server: " + description);
        startupError_ = description;
        serverState_ = BridgeServerState::failed(description);
        tellServiceManager();
        publishSnapshot();
    }
}

bool BridgeCoordinator::finishServer(std::chrono::milliseconds grace) {
    assertOnMainThread();
    road_->midiSource().stopReopening();
    if (server_) {
        if (serviceNotifier_) {
            serviceNotifier_->stopping();
        }
        server_->stop();
    }
    if (watchdog_) {
        watchdog_->stop();
    }
    if (!serverQueue_->stop(grace)) {
        // A handler on the queue never returned and may still use the server.
        return false;
    }
    // Released only now, so that the queue no longer runs anything of it.
    server_.reset();
    return true;
}

void BridgeCoordinator::applyServerStatus(const BridgeServerState& state,
                                          std::int64_t clientCount) {
    assertOnMainThread();
    logger_.info("Server status: " + BridgeServer::statusText(state) +
                 ", clients: " + std::to_string(clientCount));
    const bool changed = !(state == serverState_);
    serverState_ = state;
    connectedClientCount_ = clientCount;
    if (changed) {
        tellServiceManager();
    }
    publishSnapshot();
}

void BridgeCoordinator::tellServiceManager() {
    if (!serviceNotifier_) {
        return;
    }
    serviceNotifier_->status(BridgeServer::statusText(serverState_));
    // Ready once the start-up has come to a state, whichever: a service manager that
    // waits for a listener that cannot open yet would only time out and restart it.
    const bool settled = serverState_.kind() != BridgeServerState::Case::starting &&
                         serverState_.kind() != BridgeServerState::Case::stopped;
    if (settled && !toldReady_) {
        toldReady_ = true;
        serviceNotifier_->ready();
    }
}

TessaroBridgeAcknowledgement
BridgeCoordinator::handleCommand(const TessaroBridgeCommand& command) noexcept {
    return road_->carry(std::span(&command, 1)).front();
}

std::vector<TessaroBridgeAcknowledgement>
BridgeCoordinator::handleCommands(std::span<const TessaroBridgeCommand> commands) noexcept {
    return road_->carry(commands);
}

void BridgeCoordinator::publishSnapshot() {
    if (!mainExecutor_.isCurrent()) {
        mainExecutor_.post([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->publishSnapshot();
            }
        });
        return;
    }
    if (onSnapshotChange) {
        onSnapshotChange(snapshot());
    }
}

void BridgeCoordinator::askConnectedIPadNames(IPadNamesHandler onNames) {
    assertOnMainThread();
    // Weak: only the main thread lets the server go, and only once the queue has ended.
    serverQueue_->post([server = std::weak_ptr<BridgeServer>(server_), &main = mainExecutor_,
                        onNames = std::move(onNames)]() mutable {
        std::vector<std::string> names;
        if (const auto running = server.lock()) {
            names = running->connectedIPadNames();
        }
        main.post([names = std::move(names), onNames = std::move(onNames)]() mutable {
            onNames(std::move(names));
        });
    });
}

BridgeRuntimeSnapshot BridgeCoordinator::snapshot() const {
    return BridgeRuntimeSnapshot{
        identity_,     serverState_,       connectedClientCount_, preferences_->oscConfiguration(),
        startupError_, road_->ledgerFill()};
}

void BridgeCoordinator::assertOnMainThread() const noexcept {
    assert(mainExecutor_.isCurrent());
}

} // namespace varnello
