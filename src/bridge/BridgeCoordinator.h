#pragma once

#include "bridge/BridgeCommandRoad.h"
#include "bridge/BridgeConnectionEvents.h"
#include "bridge/BridgeEventStream.h"
#include "bridge/BridgeParts.h"
#include "bridge/BridgeRuntimeSnapshot.h"
#include "bridge/ServerQueueWatchdog.h"
#include "core/BridgeIdentity.h"
#include "core/BridgePreferences.h"
#include "outputs/MIDIOutputStatus.h"
#include "outputs/MIDIDestinations.h"
#include "protocol/TessaroBridgeAcknowledgement.h"
#include "protocol/TessaroBridgeCommand.h"
#include "server/BridgeServer.h"
#include "server/BridgeServerState.h"
#include "server/ServerQueue.h"
#include "server/TcpTransport.h"
#include "support/Executor.h"
#include "support/Logger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnello {

// The one owner of every working part of the bridge: identity, preferences,
// MIDI source, OSC forwarder and backups, command ledger and, from its first
// use, the server. Every command of every iPad goes its road (BridgeCommandRoad, which
// the server hands commands to directly); it turns what the user interface
// shows into snapshots, and tells the service manager when
// the bridge is ready, what its server is doing and when it stops.
//
// Must be owned by the std::shared_ptr that create returns. Creation, start,
// the accessors, finishServer and destruction belong to the main thread (the
// parts' mainThread); snapshots are delivered there only. handleCommand and
// handleCommands run on the server queue; publishSnapshot may be called from any
// thread.
class BridgeCoordinator : public std::enable_shared_from_this<BridgeCoordinator> {
public:
    using SnapshotHandler = std::function<void(const BridgeRuntimeSnapshot& snapshot)>;
    using IPadNamesHandler = std::function<void(std::vector<std::string> names)>;

    // Takes every part of the bridge (see standardBridgeParts), observes the
    // preferences and hands the stored OSC backups to their sender. The parts' main
    // thread must outlive the coordinator and its server.
    static std::shared_ptr<BridgeCoordinator> create(std::shared_ptr<BridgePreferences> preferences,
                                                     BridgeParts parts);
    // Withdraws the preferences observer and stops the server, letting it finish
    // for at most stopGrace.
    ~BridgeCoordinator();

    BridgeCoordinator(const BridgeCoordinator&) = delete;
    BridgeCoordinator& operator=(const BridgeCoordinator&) = delete;

    static constexpr std::chrono::milliseconds stopGrace{2000};

    // Set before start.
    SnapshotHandler onSnapshotChange;

    // Creates the server and starts it, on the settled iPad port. Never throws: a failure is logged
    // and kept in the snapshot (startupError and a failed state), and never retried.
    void start();

    // Created with the identity and the command road on first access.
    BridgeServer& server();

    // Tells the service manager that the bridge is stopping, stops the server and
    // lets its queue finish for at most `grace` (pending agent requests are
    // answered meanwhile), and ends the MIDI opener. False when either was left
    // inside a handler that never returned (see ServerQueue::stop):
    // the server is then kept, and the process must end without destroying the
    // coordinator.
    bool finishServer(std::chrono::milliseconds grace);

    // The command's road, answered within the call: after the commands already
    // waiting, as the iPads' commands go. Never throws: each failure is a
    // rejected acknowledgement.
    TessaroBridgeAcknowledgement handleCommand(const TessaroBridgeCommand& command) noexcept;
    // Commands that arrive together, carried as one batch: one acknowledgement
    // each, in their order.
    std::vector<TessaroBridgeAcknowledgement>
    handleCommands(std::span<const TessaroBridgeCommand> commands) noexcept;

    // Delivers a fresh snapshot to onSnapshotChange on the main thread, now when
    // called there, otherwise later. Any thread.
    void publishSnapshot();

    // Asks the server queue for the names of the iPads that said hello (none before
    // the server exists); `onNames` then runs with them on the main thread, unless
    // the queue never gets to it (stuck in a handler, or stopped).
    void askConnectedIPadNames(IPadNamesHandler onNames);

    BridgeRuntimeSnapshot snapshot() const;
    const BridgeIdentity& identity() const noexcept { return identity_; }
    const BridgeServerState& serverState() const noexcept { return serverState_; }
    std::int64_t connectedClientCount() const noexcept { return connectedClientCount_; }
    const std::optional<std::string>& startupError() const noexcept { return startupError_; }
    BridgePreferences& preferences() const noexcept { return *preferences_; }
    // The iPad port fixed at start; nullopt: the system chooses.
    std::optional<std::uint16_t> fixedIPadPort() const noexcept { return iPadPort_; }
    // Any thread.
    LedgerFill ledgerFill() const noexcept { return road_->ledgerFill(); }
    // What the MIDI output does now, as last told.
    const MIDIOutputStatus& midiStatus() const noexcept { return midiStatus_; }
    // The MIDI system the source was published on, or tried last ("alsa", "jack").
    std::string_view midiSystemName() const noexcept { return midiStatus_.systemName; }
    // The named MIDI destinations and what the MIDI system offers, as last told.
    const MIDIDestinationsView& midiDestinations() const noexcept { return midiDestinationsView_; }
    // What happens in the bridge, for whoever watches: iPads coming and going, every
    // command's answer, the MIDI output, the listener. Subscribed to on the main
    // thread.
    const std::shared_ptr<BridgeEventStream>& events() const noexcept { return events_; }
    Executor& mainThread() const noexcept { return mainExecutor_; }
    // Each OSC backup now, with its counts. Any thread.
    std::vector<OSCBackupStatus> oscBackups() const { return road_->oscBackups().statuses(); }
    // Why stored backup entries are left out.
    const std::vector<std::string>& oscBackupProblems() const noexcept {
        return oscBackupProblems_;
    }

private:
    BridgeCoordinator(std::shared_ptr<BridgePreferences> preferences, BridgeParts parts);

    void observePreferences();
    void observeLedgerFill();
    // Hands the stored backups to the sender, now and on every change of the
    // preferences; logs each entry left out once, and each change of a backup's state.
    void observeOSCBackups();
    void applyOSCBackups();
    void noteOSCBackupState(const OSCBackupDestination& destination, const OSCBackupState& state);
    // Hands the MIDI source to the server queue, its attempts to reopen to the
    // MIDI opener, and its news to the main thread.
    void observeMIDI();
    void applyMIDIStatus(const MIDIOutputStatus& status);
    void observeMIDIDestinations();
    // Hands the preference's names to the keeper when they changed.
    void applyMIDIDestinationNames();
    void applyMIDIDestinationsView(MIDIDestinationsView view);
    void applyServerStatus(const BridgeServerState& state, std::int64_t clientCount);
    // The server state's text, and READY=1 the first time the start-up has come to a
    // state other than starting: ready, waiting or failed.
    void tellServiceManager();
    void assertOnMainThread() const noexcept;

    Executor& mainExecutor_;
    std::shared_ptr<ServiceNotifier> serviceNotifier_;
    bool toldReady_ = false;
    Logger logger_;
    std::shared_ptr<BridgeEventStream> events_;
    // Held weakly by the server.
    std::shared_ptr<BridgeConnectionEvents> connectionEvents_;
    // nullopt: the system chooses.
    std::optional<std::uint16_t> iPadPort_;
    BridgeIdentity identity_;
    std::shared_ptr<BridgePreferences> preferences_;
    // Told by the MIDI source when its port is reopened or lost, from the
    // server queue: declared before the road, so that it outlives it.
    std::unique_ptr<MIDIDestinations> midiDestinations_;
    std::optional<std::vector<std::string>> appliedMIDIDestinationNames_;
    std::set<std::string> numberedNamesWarned_;
    MIDIDestinationsView midiDestinationsView_;
    // Held weakly by the server, so that its sessions never keep the outputs and
    // the ledger alive. Declared before the server, so that it outlives it.
    std::shared_ptr<BridgeCommandRoad> road_;
    BridgeServerState serverState_ = BridgeServerState::stopped();
    std::int64_t connectedClientCount_ = 0;
    std::optional<std::string> startupError_;
    std::vector<std::string> oscBackupProblems_;
    MIDIOutputStatus midiStatus_;
    std::optional<BridgePreferences::ObserverToken> preferencesObserver_;
    // What the server runs on, declared before it so that it outlives it; the
    // queue outlives the transport, whose sockets live on it.
    std::unique_ptr<ServerQueue> serverQueue_;
    std::unique_ptr<ServerQueue> midiOpener_;
    std::unique_ptr<TcpTransport> transport_;
    std::shared_ptr<ServerQueueWatchdog> watchdog_;
    // Moved into the server when it is made.
    std::unique_ptr<BonjourPublisher> bonjourPublisher_;
    std::shared_ptr<BridgeServer> server_;
};

} // namespace varnello
