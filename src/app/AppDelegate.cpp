/*
 * Runs the tray application around a bridge coordinator. At launch it builds the preferences and
 * then the coordinator from them through the two factories, hooks snapshot changes and cue events,
 * and starts the coordinator; if any step throws, it keeps only the error text for the menu. Later
 * snapshots are turned into one-off desktop notifications, with flags and sets remembering what
 * the operator has already been told, and each one ends in a menu rebuild. Menu actions reach the
 * preferences or coordinator and return early when launch failed. Callbacks hold weak references,
 * so they do nothing once the delegate is gone.
 */
#include "app/AppDelegate.h"

#include "app/MIDIDestinationEditing.h"
#include "app/NetworkAddresses.h"
#include "core/BridgePreferencesError.h"
#include "ledger/CommandLedgerError.h"

#include <cassert>
#include <exception>
#include <utility>

namespace varnello {

// Records the constructing thread as the main thread for later asserts. The notifier may be null,
// in which case notify stays silent.
AppDelegate::AppDelegate(Logger logger, StatusMenuFrontEnd& frontEnd,
                         PreferencesFactory makePreferences, CoordinatorFactory makeCoordinator,
                         DesktopNotifier* notifier)
    : logger_(std::move(logger)), frontEnd_(frontEnd), makePreferences_(std::move(makePreferences)),
      makeCoordinator_(std::move(makeCoordinator)), notifier_(notifier),
      mainThread_(std::this_thread::get_id()) {}

// The assert disappears under NDEBUG, so release builds do not check the thread.
void AppDelegate::assertOnMainThread() const noexcept {
    assert(std::this_thread::get_id() == mainThread_);
}

void AppDelegate::applicationDidFinishLaunching() {
    assertOnMainThread();
    logger_.info("Varnello Bridge start");
    frontEnd_.becomeBackgroundApplication();
    frontEnd_.configureStatusItem();
    try {
        // Preferences come first because the coordinator factory takes them.
        preferences_ = makePreferences_();
        coordinator_ = makeCoordinator_(preferences_);
        logger_.info("Bridge-coordinator gereed: " + coordinator_->identity().id);
        // weak_from_this needs the delegate to be owned by a shared_ptr; otherwise lock fails and
        // snapshots are ignored.
        coordinator_->onSnapshotChange =
            [weak = weak_from_this()](const BridgeRuntimeSnapshot& snapshot) {
                if (auto self = weak.lock()) {
                    self->observe(snapshot);
                    self->rebuildMenu();
                }
            };
        // Reports the fill found at launch before the first snapshot arrives.
        noteLedgerFill(coordinator_->ledgerFill());
        if (frontEnd_.showsRecentCues()) {
            watchCues();
        }
        // Started only after both handlers are set, so events from the start reach them.
        coordinator_->start();
    } catch (const std::exception& error) {
        // With no coordinator, the menu shows the launch error and every action that needs the
        // coordinator returns early.
        coordinator_.reset();
        launchError_ = error.what();
        // A damaged or over-long ledger stays so until a person looks after it.
        launchErrorKind_ = dynamic_cast<const CommandLedgerError*>(&error) != nullptr
                               ? LaunchErrorKind::ledger
                               : LaunchErrorKind::other;
        logger_.error("Could not start Bridge: " + *launchError_);
        std::string body = *launchError_;
        if (launchErrorKind_ == LaunchErrorKind::ledger) {
            logger_.error(std::string(operatorText(OperatorText::ledgerStatusPointer)));
            body += "\n" + std::string(operatorText(OperatorText::ledgerStatusPointer));
        }
        notify(OperatorText::startupFailedNotification, body);
    }
    // Runs on success and on failure alike, so the menu exists either way.
    rebuildMenu();
}

void AppDelegate::observe(const BridgeRuntimeSnapshot& snapshot) {
    assertOnMainThread();
    noteLedgerFill(snapshot.ledgerFill);
    noteServerState(snapshot.serverState);
    noteOSCBackups(snapshot.oscBackups, snapshot.oscConfiguration.isEnabled);
    // Comes after noteServerState because the damage notice names the port of the current listener
    // state.
    notePreferencesDamage(snapshot.serverState);
}

// Told once the listener has come to a state, so that the port in use is named.
void AppDelegate::notePreferencesDamage(const BridgeServerState& state) {
    const auto damage = preferences_->damage();
    // Damage gone clears the notice, so damage found again is told again.
    if (!damage) {
        damageNotice_ = DamageNotice::none;
        return;
    }
    if (damageNotice_ == DamageNotice::told || state.kind() == BridgeServerState::Case::starting ||
        state.kind() == BridgeServerState::Case::stopped) {
        return;
    }
    damageNotice_ = DamageNotice::told;
    notify(OperatorText::preferencesDamagedNotification,
           preferencesDamagedLine(coordinator_->fixedIPadPort(), state) + "\n" + *damage);
}

// Called only from menuModel with a coordinator present, which coordinator_-> relies on.
std::optional<std::string> AppDelegate::preferencesWarning() const {
    if (!preferences_->damage()) {
        return std::nullopt;
    }
    return preferencesDamagedLine(coordinator_->fixedIPadPort(), coordinator_->serverState());
}

// Destinations are keyed by their text. A failing one is told once. A told one that recovers to
// sending gets a "sending again" notice and is dropped. A told one in any other non-failing state
// stays in the set, so a later failure is not told twice.
void AppDelegate::noteOSCBackups(const std::vector<OSCBackupStatus>& backups,
                                 bool forwardingEnabled) {
    std::set<std::string> failing;
    for (const OSCBackupStatus& backup : backups) {
        const std::string text = backup.destination.text();
        const bool told = failingBackups_.contains(text);
        if (backup.state.isFailing()) {
            failing.insert(text);
            if (!told) {
                notify(OperatorText::oscBackupFailingNotification,
                       oscBackupLine(backup, forwardingEnabled));
            }
        } else if (told) {
            if (backup.state.kind() == OSCBackupState::Case::sending) {
                notify(OperatorText::oscBackupSendingAgainNotification,
                       oscBackupLine(backup, forwardingEnabled));
            } else {
                failing.insert(text);
            }
        }
    }
    // A backup taken away is forgotten: added again, it is told anew.
    failingBackups_ = std::move(failing);
}

void AppDelegate::watchCues() {
    // The list is there, empty, before the first cue.
    frontEnd_.showRecentCues(recentCues_.newestFirst());
    coordinator_->events()->subscribe([weak = weak_from_this()](const BridgeEvent& event) {
        if (auto self = weak.lock()) {
            self->noteEvent(event);
        }
    });
}

// Only CommandAnswered events count. Each is recorded at once, but the menu is redrawn at most
// once per cueRefreshInterval: the first cue schedules showCues and later cues only join the list,
// so ten cues inside one interval cause one rebuild.
void AppDelegate::noteEvent(const BridgeEvent& event) {
    assertOnMainThread();
    const auto* command = std::get_if<CommandAnswered>(&event.what);
    if (command == nullptr) {
        return;
    }
    recentCues_.add(cueLine(event.time, *command));
    if (cueRefreshDue_) {
        return;
    }
    cueRefreshDue_ = true;
    coordinator_->mainThread().postAfter(cueRefreshInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->showCues();
        }
    });
}

void AppDelegate::showCues() {
    assertOnMainThread();
    // Cleared first so that the next cue schedules a fresh refresh.
    cueRefreshDue_ = false;
    rebuildMenu();
    frontEnd_.showRecentCues(recentCues_.newestFirst());
}

// passed becomes the last entry in ledgerWarningPercents that the percent reaches; were the list
// {80, 95}, 90 percent gives 80. toldLedgerPercent_ only rises, so after a drop and climb back
// over the same threshold nothing new is told.
void AppDelegate::noteLedgerFill(const LedgerFill& fill) {
    const int percent = fill.percent();
    int passed = 0;
    for (const int warning : ledgerWarningPercents) {
        if (percent >= warning) {
            passed = warning;
        }
    }
    if (passed <= toldLedgerPercent_) {
        return;
    }
    toldLedgerPercent_ = passed;
    // Published only when a coordinator exists and its event stream has a listener.
    if (coordinator_ && coordinator_->events()->wanted()) {
        coordinator_->events()->publish(
            BridgeEvent{coordinator_->events()->now().wall, LedgerFillPassed{passed, fill}});
    }
    const std::string message = ledgerThresholdMessage(percent);
    logger_.error(message);
    std::string body = message;
    // Only a full ledger adds the pointer to the ledger status.
    if (fill.full()) {
        logger_.error(std::string(operatorText(OperatorText::ledgerStatusPointer)));
        body += "\n" + std::string(operatorText(OperatorText::ledgerStatusPointer));
    }
    notify(OperatorText::ledgerFillNotification, body);
}

void AppDelegate::noteServerState(const BridgeServerState& state) {
    switch (state.kind()) {
    case BridgeServerState::Case::failed:
    case BridgeServerState::Case::waiting:
        // Failed and waiting share one notice, sent once until the listener is ready again.
        if (listenerNotice_ == ListenerNotice::none) {
            listenerNotice_ = ListenerNotice::unreachable;
            notify(OperatorText::listenerProblemNotification, state.statusText());
        }
        return;
    case BridgeServerState::Case::ready:
        // "Ready again" is told only after an unreachable notice, not at the first ready.
        if (listenerNotice_ == ListenerNotice::unreachable) {
            listenerNotice_ = ListenerNotice::none;
            notify(OperatorText::listenerReadyAgainNotification, state.statusText());
        }
        return;
    case BridgeServerState::Case::starting:
    case BridgeServerState::Case::stopped:
        return;
    }
}

void AppDelegate::notify(OperatorText summary, const std::string& body) {
    if (notifier_ != nullptr) {
        notifier_->notify(std::string(operatorText(summary)), body);
    }
}

bool AppDelegate::applicationWillTerminate() {
    assertOnMainThread();
    // True when there is nothing to stop; otherwise finishServer decides within the stop grace.
    return !coordinator_ || coordinator_->finishServer(BridgeCoordinator::stopGrace);
}

// argument is used only by toggleMIDIDestination.
void AppDelegate::perform(MenuAction action, const std::string& argument) {
    switch (action) {
    case MenuAction::none:
        return;
    case MenuAction::toggleOSC:
        toggleOSC();
        return;
    case MenuAction::configureOSC:
        configureOSC();
        return;
    case MenuAction::copyBridgeIdentifier:
        copyBridgeIdentifier();
        return;
    case MenuAction::quitApplication:
        quitApplication();
        return;
    case MenuAction::toggleMIDIDestination:
        toggleMIDIDestination(argument);
        return;
    }
}

void AppDelegate::toggleMIDIDestination(const std::string& address) {
    assertOnMainThread();
    if (!coordinator_) {
        return;
    }
    try {
        varnello::toggleMIDIDestination(*preferences_, coordinator_->midiDestinations(), address);
    } catch (const BridgePreferencesError& error) {
        // A refused change is shown, and the menu is still rebuilt to show the stored state.
        frontEnd_.showError(error.message());
    }
    rebuildMenu();
}

void AppDelegate::toggleOSC() {
    assertOnMainThread();
    if (!coordinator_) {
        return;
    }
    const OSCForwardingConfiguration configuration = preferences_->oscConfiguration();
    try {
        // Flips the stored flag as it was read just before.
        preferences_->setOSCForwardingEnabled(!configuration.isEnabled);
    } catch (const BridgePreferencesError& error) {
        frontEnd_.showError(error.message());
    }
    rebuildMenu();
}

void AppDelegate::configureOSC() {
    assertOnMainThread();
    if (!coordinator_) {
        return;
    }
    const auto form = OSCSettingsForm::filledFrom(preferences_->oscConfiguration(),
                                                  preferences_->oscBackupList().destinations());
    const auto answer = frontEnd_.runOSCSettingsDialog(form);
    // An empty answer means the dialog was dismissed, so nothing is saved.
    if (!answer) {
        return;
    }
    // save returns a refusal instead of throwing, and a refused save leaves the menu as it was.
    if (const auto refusal = answer->save(*preferences_)) {
        frontEnd_.showError(refusal->message());
        return;
    }
    rebuildMenu();
}

void AppDelegate::copyBridgeIdentifier() {
    assertOnMainThread();
    if (!coordinator_) {
        return;
    }
    frontEnd_.copyPlainText(coordinator_->identity().id);
}

void AppDelegate::quitApplication() {
    assertOnMainThread();
    frontEnd_.terminate();
}

TrayMenuModel AppDelegate::menuModel() const {
    assertOnMainThread();
    if (!coordinator_) {
        // launchErrorKind_ is passed only when launch failed, since it only matters then.
        return makeTrayMenuModel(std::nullopt, launchError_, launchErrorKind_);
    }
    return makeTrayMenuModel(
        RunningBridgeView{coordinator_->serverState(), coordinator_->connectedClientCount(),
                          preferences_->oscConfiguration(), coordinator_->ledgerFill(),
                          coordinator_->midiStatus(), coordinator_->midiDestinations(),
                          recentCues_.last(), coordinator_->oscBackups(), preferencesWarning()},
        launchError_);
}

void AppDelegate::rebuildMenu() {
    assertOnMainThread();
    frontEnd_.showMenu(menuModel());
    // Looked up when the iPad port comes or goes, not at every count of iPads: the
    // lookup opens a socket of its own.
    if (!addressesPort_ || *addressesPort_ != readyPort()) {
        refreshAddresses();
    }
}

// Gives a port only while the listener is ready; in every other state the address list empties.
std::optional<std::uint16_t> AppDelegate::readyPort() const {
    if (coordinator_ && coordinator_->serverState().kind() == BridgeServerState::Case::ready) {
        return coordinator_->serverState().port();
    }
    return std::nullopt;
}

void AppDelegate::refreshAddresses() {
    assertOnMainThread();
    std::vector<std::string> addresses;
    const auto port = readyPort();
    addressesPort_ = port;
    if (port) {
        // The lookup happens only with a ready port, so no socket is opened otherwise.
        addresses = addressesToType(reachableAddresses(), *port);
    }
    // The front end hears of addresses only when the list actually changes.
    if (shownAddresses_ != addresses) {
        shownAddresses_ = addresses;
        frontEnd_.showAddresses(addresses);
    }
}

} // namespace varnello
