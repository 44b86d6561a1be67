/*
 * Runs the bridge on the main thread. create builds the coordinator under a shared_ptr and then
 * installs observers for preferences, ledger fill, OSC backups, MIDI output and MIDI destinations.
 * Callbacks from the server queue, lookup threads or the keeper's thread only post to the main
 * executor, capturing a weak reference; there the change is applied, and each apply ends in
 * publishSnapshot, which hands the current state to onSnapshotChange. start creates the server
 * lazily and starts it. finishServer stops everything and releases the server only after the queue
 * has ended. Commands pass straight to the command road.
 */
#include "bridge/BridgeCoordinator.h"

#include "outputs/MIDIDestinationMatch.h"
#include "outputs/OSCForwarder.h"
#include "outputs/VirtualMIDISource.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace varnello {

namespace {

// Once when the MIDI output goes, once when it is back with where it is, and
// each time the reason it cannot be opened changes, with the hint and what the
// MIDI libraries said.
void logMIDIStatus(const Logger& logger, const MIDIOutputStatus* previous,
                   const MIDIOutputStatus& status) {
    // With previous null (the constructor's first report), a connected output logs only its
    // description. Any later connected report also logs that it is back, whatever previous held.
    switch (status.state) {
    case MIDIConnectionState::connected:
        if (previous != nullptr) {
            logger.notice("MIDI output is back");
        }
        logger.notice("MIDI: " + status.description);
        return;
    // Only a move from connected to lost logs the loss line and returns; status 0 stands in when
    // there is no failure. A lost report after another lost falls through to the failure text
    // below.
    case MIDIConnectionState::lost:
        if (previous != nullptr && previous->state == MIDIConnectionState::connected) {
            logger.error("MIDI output lost (status " +
                         std::to_string(status.failure ? status.failure->status() : 0) +
                         "); reopening it every second");
            return;
        }
        break;
    case MIDIConnectionState::notOpened:
        break;
    }
    // Failure text is logged only when there is a failure and either it or its hint differs from
    // the previous report; two notOpened reports with the same failure and hint log once.
    if (!status.failure || (previous != nullptr && previous->failure == status.failure &&
                            previous->hint == status.hint)) {
        return;
    }
    std::string text = "MIDI: " + status.failure->message();
    if (status.hint) {
        text += "\n" + std::string(midiHintText(*status.hint));
    }
    if (!status.libraryMessages.empty()) {
        text += "\n" + status.libraryMessages;
    }
    logger.error(text);
}

} // namespace

// weak_from_this is empty until a shared_ptr owns the object, so the observers that capture a weak
// self are installed here rather than in the constructor. observeOSCBackups and
// observeMIDIDestinations each apply the current preferences once as they register.
std::shared_ptr<BridgeCoordinator>
BridgeCoordinator::create(std::shared_ptr<BridgePreferences> preferences, BridgeParts parts) {
    std::shared_ptr<BridgeCoordinator> coordinator(
        new BridgeCoordinator(std::move(preferences), std::move(parts)));
    coordinator->observePreferences();
    coordinator->observeLedgerFill();
    coordinator->observeOSCBackups();
    coordinator->observeMIDI();
    coordinator->observeMIDIDestinations();
    return coordinator;
}

BridgeCoordinator::BridgeCoordinator(std::shared_ptr<BridgePreferences> preferences,
                                     BridgeParts parts)
    : mainExecutor_(parts.mainThread), serviceNotifier_(std::move(parts.serviceNotifier)),
      logger_(std::move(parts.logSink), "runtime"),
      events_(std::make_shared<BridgeEventStream>(mainExecutor_)),
      connectionEvents_(std::make_shared<BridgeConnectionEvents>(events_)),
      iPadPort_(parts.iPadPort), identity_(std::move(parts.identity)),
      preferences_(std::move(preferences)), midiDestinations_(std::move(parts.midiDestinations)),
      road_(std::make_shared<BridgeCommandRoad>(
          preferences_, std::move(parts.oscForwarder), std::move(parts.oscBackups),
          std::move(parts.midiSource), std::move(parts.ledger))),
      serverQueue_(std::move(parts.serverQueue)), midiOpener_(std::move(parts.midiOpener)),
      transport_(std::move(parts.transport)), watchdog_(std::move(parts.watchdog)),
      bonjourPublisher_(std::move(parts.bonjourPublisher)) {
    assertOnMainThread();
    // The road needs its queue and its event stream before the first command, so both are set
    // here, before server() creates the server that submits commands.
    road_->runOn(*serverQueue_);
    road_->reportTo(events_);
    // Stored so that later reports in applyMIDIStatus are logged and compared against it.
    midiStatus_ = road_->midiSource().status();
    logMIDIStatus(logger_, nullptr, midiStatus_);
}

// The preferences observer is removed first, then the server is finished with stopGrace; the
// result of finishServer is not consulted here.
BridgeCoordinator::~BridgeCoordinator() {
    assertOnMainThread();
    if (preferencesObserver_) {
        preferences_->removeObserver(*preferencesObserver_);
    }
    finishServer(stopGrace);
}

// The notification's content is not inspected: every change reapplies the OSC backup list and MIDI
// destination names and publishes a snapshot. The apply methods assert the main thread, so
// notifications must arrive there.
void BridgeCoordinator::observePreferences() {
    preferencesObserver_ = preferences_->addObserver(
        [weak = weak_from_this()](const BridgePreferences::Notification&) {
            if (auto self = weak.lock()) {
                self->applyOSCBackups();
                self->applyMIDIDestinationNames();
                self->publishSnapshot();
            }
        });
}

void BridgeCoordinator::observeOSCBackups() {
    // Told on a lookup thread or the server queue; the coordinator is looked up
    // only on the main thread, so that it is never released elsewhere.
    road_->oscBackups().onStateChange =
        [weak = weak_from_this(), &main = mainExecutor_](const OSCBackupDestination& destination,
                                                         const OSCBackupState& state) {
            // The destination and state are captured by value into the posted task.
            main.post([weak, destination, state] {
                if (auto self = weak.lock()) {
                    self->noteOSCBackupState(destination, state);
                }
            });
        };
    // Applied after onStateChange is set, so state changes of the first destinations reach the
    // handler.
    applyOSCBackups();
}

// Destinations are always pushed to the sender, but a problem is logged only if it was absent from
// the last apply. After {A}, a list with problems {A,B} logs only B. The stored list is replaced
// each time, so a problem that disappears and returns is logged again.
void BridgeCoordinator::applyOSCBackups() {
    assertOnMainThread();
    const OSCBackupList list = preferences_->oscBackupList();
    road_->oscBackups().setDestinations(list.destinations());
    for (const std::string& problem : list.problems()) {
        if (std::find(oscBackupProblems_.begin(), oscBackupProblems_.end(), problem) ==
            oscBackupProblems_.end()) {
            logger_.error(problem);
        }
    }
    oscBackupProblems_ = list.problems();
}

// Failing states log as errors, others at standard level. The snapshot includes the backups, so
// each state change republishes it.
void BridgeCoordinator::noteOSCBackupState(const OSCBackupDestination& destination,
                                           const OSCBackupState& state) {
    assertOnMainThread();
    logger_.log(state.isFailing() ? LogLevel::error : LogLevel::standard,
                "OSC backup " + destination.text() + " \u2014 " + state.text());
    publishSnapshot();
}

void BridgeCoordinator::observeMIDI() {
    // The keeper of the destinations hears of each new port on the queue, where
    // its address is read, and of a loss before the opener releases the lost client.
    MIDIDestinationKeeper* keeper = midiDestinations_ ? &midiDestinations_->keeper() : nullptr;
    VirtualMIDISource& source = road_->midiSource();
    source.reopenOn(
        *serverQueue_, *midiOpener_,
        [weak = weak_from_this(), &main = mainExecutor_, keeper, &source,
         wasConnected = source.state() == MIDIConnectionState::connected](
            const MIDIOutputStatus& status) mutable {
            const bool connected = status.state == MIDIConnectionState::connected;
            if (keeper != nullptr && connected != wasConnected) {
                if (connected) {
                    keeper->sourceOpened(status.systemName, source.endpointAddress());
                } else {
                    keeper->sourceLost();
                }
            }
            wasConnected = connected;
            // The keeper is told first, on the calling thread; the status is then copied to the
            // main thread for logging and the snapshot.
            main.post([weak, status] {
                if (auto self = weak.lock()) {
                    self->applyMIDIStatus(status);
                }
            });
        });
}

// Logged against the stored status before it is overwritten. An event is published only when
// connectedness changes, with notOpened and lost both reported as lost. Its number is the
// failure's status, or 0 when connected or when there is no failure.
void BridgeCoordinator::applyMIDIStatus(const MIDIOutputStatus& status) {
    assertOnMainThread();
    logMIDIStatus(logger_, &midiStatus_, status);
    const bool connected = status.state == MIDIConnectionState::connected;
    if (connected != (midiStatus_.state == MIDIConnectionState::connected) && events_->wanted()) {
        events_->publish(
            BridgeEvent{events_->now().wall,
                        MIDIOutputChanged{
                            connected ? MIDIConnectionState::connected : MIDIConnectionState::lost,
                            connected || !status.failure ? 0 : status.failure->status()}});
    }
    midiStatus_ = status;
    publishSnapshot();
}

void BridgeCoordinator::observeMIDIDestinations() {
    // Without a destinations keeper nothing is wired, and applyMIDIDestinationNames likewise
    // returns early.
    if (!midiDestinations_) {
        return;
    }
    // Runs on the keeper's thread: the coordinator is looked up only on the main thread.
    midiDestinations_->keeper().setChangeHandler(
        [weak = weak_from_this(), &main = mainExecutor_](const MIDIDestinationsView& view) {
            main.post([weak, view] {
                if (auto self = weak.lock()) {
                    self->applyMIDIDestinationsView(view);
                }
            });
        });
    // Sends the current names once the change handler is in place.
    applyMIDIDestinationNames();
}

// A list equal to the last applied one is skipped, so unrelated preference changes do not reset
// the keeper. numberedNamesWarned_ keeps each warned name for the coordinator's life, so a
// numbered name is warned about at most once, even if it is removed and added again.
void BridgeCoordinator::applyMIDIDestinationNames() {
    assertOnMainThread();
    if (!midiDestinations_) {
        return;
    }
    auto names = preferences_->midiDestinations();
    if (names == appliedMIDIDestinationNames_) {
        return;
    }
    for (const auto& name : names) {
        if (namesMIDIDestinationByNumbers(name) && numberedNamesWarned_.insert(name).second) {
            logger_.notice("MIDI destination \u2018" + name +
                           "\u2019 is named by the MIDI system's numbers, which change from one "
                           "session to the next; name it by its client and port instead "
                           "(varnello-bridge midi list shows them)");
        }
    }
    appliedMIDIDestinationNames_ = names;
    // appliedMIDIDestinationNames_ takes its copy before names is moved to the keeper.
    midiDestinations_->keeper().setNames(std::move(names));
}

void BridgeCoordinator::applyMIDIDestinationsView(MIDIDestinationsView view) {
    assertOnMainThread();
    // One line each time a named destination's state changes.
    for (const auto& destination : view.destinations) {
        // Matching is by name against the previous view. A destination new to the view counts as
        // changed only if it is present in some state; a known one changes when its state or
        // refusal differs. Destinations that vanish from the view log nothing.
        const auto before = std::find_if(
            midiDestinationsView_.destinations.begin(), midiDestinationsView_.destinations.end(),
            [&](const MIDIDestinationStatus& old) { return old.name == destination.name; });
        const bool changed =
            before == midiDestinationsView_.destinations.end()
                ? destination.state != MIDIDestinationState::notPresent
                : before->state != destination.state || before->refusal != destination.refusal;
        if (!changed) {
            continue;
        }
        const std::string line = midiDestinationLine(destination);
        // Refusals log as errors; a connected destination adds its address to the line.
        if (destination.state == MIDIDestinationState::refused) {
            logger_.error(line);
        } else {
            logger_.info(destination.state == MIDIDestinationState::connected
                             ? line + " (" + destination.address + ")"
                             : line);
        }
        if (events_->wanted()) {
            events_->publish(BridgeEvent{events_->now().wall, MIDIDestinationChanged{destination}});
        }
    }
    // Replaced after the comparison, so the next view is compared with this one.
    midiDestinationsView_ = std::move(view);
    publishSnapshot();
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

// Created on first use and kept until finishServer releases it. The Bonjour publisher is moved
// into this first construction.
BridgeServer& BridgeCoordinator::server() {
    assertOnMainThread();
    if (!server_) {
        server_ = std::make_shared<BridgeServer>(identity_.id, identity_.displayName, road_,
                                                 mainExecutor_, *serverQueue_, *transport_,
                                                 std::move(bonjourPublisher_));
        server_->setConnectionObserver(connectionEvents_);
    }
    return *server_;
}

void BridgeCoordinator::start() {
    assertOnMainThread();
    // onStatusChange is set before start so that the first status the server reports is not
    // missed. Any exception from creating or starting the server becomes a failed state: it is
    // logged, kept as startupError_, told to the service manager and published.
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

// Stops MIDI reopening, then the server (telling the service manager it is stopping), the
// watchdog, the opener without waiting, and the queue with up to grace. Returns false and keeps
// server_ when the queue or the opener did not end.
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
    // An attempt under way when the opener ends releases what it opened when it
    // returns; one that never returns holds the MIDI source alive with it.
    const bool openerEnded = midiOpener_->stop(std::chrono::milliseconds(0));
    if (!serverQueue_->stop(grace) || !openerEnded) {
        // A handler never returned and may still use the server or the source.
        return false;
    }
    // Released only now, so that the queue no longer runs anything of it.
    server_.reset();
    return true;
}

// Every report is logged and republishes the snapshot with the new client count. The service
// manager and the event stream hear only when the state itself changed; a change in client count
// alone does not count.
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
        if (events_->wanted()) {
            events_->publish(BridgeEvent{events_->now().wall, ListenerChanged{serverState_}});
        }
    }
    publishSnapshot();
}

// The status text is sent on every call, but ready at most once, guarded by toldReady_. Going from
// starting to failed sends ready, and a later running does not send it again.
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
    // carry returns one acknowledgement per command, so a span of one yields exactly one to take
    // from the front.
    return road_->carry(std::span(&command, 1)).front();
}

std::vector<TessaroBridgeAcknowledgement>
BridgeCoordinator::handleCommands(std::span<const TessaroBridgeCommand> commands) noexcept {
    return road_->carry(commands);
}

// Callable from any thread. Off the main thread it reposts itself there under a weak reference, so
// onSnapshotChange runs and snapshot reads main-thread fields only on the main thread.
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
        // With no server (never created, or released), the handler gets an empty list. Names are
        // gathered on the server queue and delivered on the main thread.
        if (const auto running = server.lock()) {
            names = running->connectedIPadNames();
        }
        main.post([names = std::move(names), onNames = std::move(onNames)]() mutable {
            onNames(std::move(names));
        });
    });
}

// Built from main-thread fields plus the road's ledger fill, which any thread may read.
BridgeRuntimeSnapshot BridgeCoordinator::snapshot() const {
    return BridgeRuntimeSnapshot{
        identity_,     serverState_,        connectedClientCount_, preferences_->oscConfiguration(),
        startupError_, road_->ledgerFill(), midiStatus_,           midiDestinationsView_,
        oscBackups(),  oscBackupProblems_};
}

void BridgeCoordinator::assertOnMainThread() const noexcept {
    // Checked only when NDEBUG is not defined.
    assert(mainExecutor_.isCurrent());
}

} // namespace varnello
