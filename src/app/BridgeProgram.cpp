/*
 * Assembles the bridge process for its run modes: a tray or headless bridge, and the status and
 * OSC backup commands that ask a running bridge over the session bus. The factories defer reading
 * preferences and building the coordinator until the delegate launches. Every bus callback holds
 * the delegate weakly and gives a fallback answer when there is no coordinator, which covers a
 * failed start. The tray registers on the bus before launching, so a second tray can hand over to
 * the running one and exit.
 */
#include "app/BridgeProgram.h"

#include "app/AppDelegate.h"
#include "app/BridgeMonitors.h"
#include "app/BridgeStatusReport.h"
#include "app/DBusDesktopNotifier.h"
#include "app/HeadlessFrontEnd.h"
#include "app/MIDIDestinationReport.h"
#include "app/NetworkAddresses.h"
#include "app/OperatorText.h"
#include "app/QtMainExecutor.h"
#include "app/QtTrayFrontEnd.h"
#include "app/SessionBusService.h"
#include "app/TerminationSignals.h"
#include "bridge/BridgeParts.h"
#include "core/BridgePreferencesError.h"
#include "core/JsonFilePreferenceStore.h"
#include "support/SystemdServiceNotifier.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace varnello {

namespace {

// How often the window looks again at the network's addresses.
constexpr std::chrono::seconds addressRefreshInterval{5};

// Returns a factory rather than preferences, so the file is read only when the delegate calls it;
// store errors go to the log.
AppDelegate::PreferencesFactory preferencesFactory(const Logger& logger) {
    return [logger] {
        auto store = std::make_unique<JsonFilePreferenceStore>(
            JsonFilePreferenceStore::defaultFile(),
            [logger](const std::string& message) { logger.error(message); });
        return std::make_shared<BridgePreferences>(std::move(store));
    };
}

// mainExecutor is captured by reference, so it must outlive the coordinator; runBridgeProgram
// declares it before the delegate. The MIDI choice and the port are copied, so options need not
// outlive the factory.
AppDelegate::CoordinatorFactory coordinatorFactory(Executor& mainExecutor,
                                                   std::shared_ptr<LogSink> logSink,
                                                   const ProgramOptions& options) {
    return [&mainExecutor, logSink = std::move(logSink), midi = options.midi,
            port = options.port](std::shared_ptr<BridgePreferences> preferences) {
        auto parts = standardBridgeParts(mainExecutor, logSink, *preferences, port, midi,
                                         std::make_shared<SystemdServiceNotifier>());
        return BridgeCoordinator::create(std::move(preferences), std::move(parts));
    };
}

// The status report of the bridge as the delegate knows it now.
std::function<std::string()> statusOf(const std::shared_ptr<AppDelegate>& delegate,
                                      MIDIBackendChoice midi) {
    // The delegate is held weakly so the bus service never keeps it alive. Without a coordinator,
    // the report has no snapshot, names the requested backend and carries the launch error.
    return [weak = std::weak_ptr(delegate), midi] {
        const auto self = weak.lock();
        std::optional<BridgeRuntimeSnapshot> snapshot;
        std::optional<PreferencesDamage> damage;
        MIDIBackendChoice serving = midi;
        if (self && self->coordinator()) {
            const auto& coordinator = *self->coordinator();
            snapshot = coordinator.snapshot();
            // What --midi=auto settled on, rather than the choice itself.
            serving = parseMIDIBackendChoice(coordinator.midiSystemName()).value_or(midi);
            if (auto detail = coordinator.preferences().damage()) {
                damage = PreferencesDamage{
                    preferencesDamagedLine(coordinator.fixedIPadPort(), coordinator.serverState()),
                    std::move(*detail)};
            }
        }
        return bridgeStatusReport(snapshot, self ? self->launchError() : std::nullopt, serving,
                                  damage, reachableAddresses())
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
}

// The names of the iPads that said hello, from the server queue of the running bridge.
SessionBusService::IPadNamesSource connectedIPadsOf(const std::shared_ptr<AppDelegate>& delegate) {
    // The answer is asynchronous: it is called later from the coordinator's callback, or at once
    // with an empty JSON array when there is no bridge.
    return [weak = std::weak_ptr(delegate)](std::function<void(std::string)> answer) {
        const auto self = weak.lock();
        if (!self || !self->coordinator()) {
            answer("[]");
            return;
        }
        self->coordinator()->askConnectedIPadNames(
            [answer = std::move(answer)](std::vector<std::string> names) {
                answer(nlohmann::json(names).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace));
            });
    };
}

// The bridge's events for the monitors, once its coordinator exists.
BridgeMonitors::StreamSource eventsOf(const std::shared_ptr<AppDelegate>& delegate) {
    // A null stream makes BridgeMonitors hold no subscription until a later watch or forget.
    return [weak = std::weak_ptr(delegate)]() -> std::shared_ptr<BridgeEventStream> {
        const auto self = weak.lock();
        return self && self->coordinator() ? self->coordinator()->events() : nullptr;
    };
}

// What a new monitor is told first: the listener's state, or why there is none.
BridgeMonitors::CurrentState listenerStateOf(const std::shared_ptr<AppDelegate>& delegate) {
    // Falls back to stopped when the delegate is gone or launched without error, and to failed
    // with the launch error's text otherwise.
    return [weak = std::weak_ptr(delegate)] {
        const auto self = weak.lock();
        BridgeServerState state = BridgeServerState::stopped();
        if (self && self->coordinator()) {
            state = self->coordinator()->serverState();
        } else if (self && self->launchError()) {
            state = BridgeServerState::failed(*self->launchError());
        }
        return BridgeEvent{std::chrono::system_clock::now(), ListenerChanged{state}};
    };
}

// The bridge's own change of its backups, asked for over the session bus.
SessionBusService::BackupChanger backupChanger(const std::shared_ptr<AppDelegate>& delegate) {
    // An empty optional means the change was accepted; text is the refusal, which the command
    // prints as an error.
    return [weak = std::weak_ptr(delegate)](OSCBackupChange change,
                                            const std::string& text) -> std::optional<std::string> {
        const auto self = weak.lock();
        if (!self || !self->coordinator()) {
            return "Startup error: " +
                   (self ? self->launchError() : std::nullopt).value_or("unknown");
        }
        return changeOSCBackups(self->coordinator()->preferences(), change, text);
    };
}

// The `midi` command's calls, answered from the delegate's coordinator and
// preferences; a change is applied by the coordinator, which observes them.
SessionBusService::MIDIDestinationCalls
midiDestinationCalls(const std::shared_ptr<AppDelegate>& delegate) {
    const auto unavailable = [](const std::shared_ptr<AppDelegate>& self) {
        const auto error = self ? self->launchError() : std::nullopt;
        return nlohmann::json{
            {"error", "Varnello Bridge could not start: " + error.value_or("unknown")}}
            .dump();
    };
    // Names or unnames a destination in the preferences, and rebuilds the menu so the tray shows
    // the change at once. A preferences error becomes a JSON error object instead of escaping over
    // the bus.
    const auto edit = [unavailable](const std::weak_ptr<AppDelegate>& weak, const std::string& name,
                                    bool connect) {
        const auto self = weak.lock();
        if (!self || !self->coordinator()) {
            return unavailable(self);
        }
        try {
            const auto done =
                connect ? nameMIDIDestination(*self->preferences(), name,
                                              offeredPorts(self->coordinator()->midiDestinations()))
                        : unnameMIDIDestination(*self->preferences(), name);
            self->rebuildMenu();
            return midiDestinationEditReport(done).dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace);
        } catch (const BridgePreferencesError& error) {
            return nlohmann::json{{"error", error.message()}}.dump();
        }
    };
    // Brace-initialised in member order: the list report first, then naming and unnaming through
    // edit.
    return {[weak = std::weak_ptr(delegate), unavailable] {
                const auto self = weak.lock();
                if (!self || !self->coordinator()) {
                    return unavailable(self);
                }
                const auto& coordinator = *self->coordinator();
                return midiDestinationListReport(coordinator.midiDestinations(),
                                                 coordinator.midiSystemName(), true)
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            },
            [weak = std::weak_ptr(delegate), edit](const std::string& name) {
                return edit(weak, name, true);
            },
            [weak = std::weak_ptr(delegate), edit](const std::string& name) {
                return edit(weak, name, false);
            }};
}

// Tells the log what the session bus gave; a bridge without it keeps serving.
void logRegistration(const Logger& logger, SessionBusService::Registration registration) {
    switch (registration) {
    case SessionBusService::Registration::registered:
        return;
    case SessionBusService::Registration::nameTaken:
        logger.notice(operatorText(OperatorText::sessionBusNameTaken));
        return;
    case SessionBusService::Registration::noBus:
        logger.notice(operatorText(OperatorText::sessionBusUnavailable));
        return;
    }
}

// A second tray start: the running bridge shows its window, and this one ends with
// status 0. When the name's holder does not answer, this one starts all the same (the
// ledger's lock refuses it if a bridge really runs); then nothing.
std::optional<int> showRunningBridge(const Logger& logger) {
    // Only an answered call ends this process with status 0, and the shown flag picks which notice
    // is logged. Any other outcome is logged with its text, and the caller carries on starting.
    const RunningBridgeAnswer answer =
        callRunningBridge("ShowWindow", DBusDesktopNotifier::answerLimit);
    if (answer.outcome == RunningBridgeAnswer::Outcome::answered) {
        logger.notice(operatorText(answer.shown ? OperatorText::shownRunningWindow
                                                : OperatorText::runningWithoutWindow));
        return 0;
    }
    logger.error(std::string(operatorText(OperatorText::noAnswerFromRunningBridge)) + " (" +
                 answer.text + ")");
    return std::nullopt;
}

// Launches the delegate, serves until asked to quit, then stops the server.
int serve(QCoreApplication& application, const std::shared_ptr<AppDelegate>& delegate,
          const Logger& logger, bool exitOnLaunchError, DBusDesktopNotifier& notifier) {
    // A termination signal asks the delegate to quit if it still exists, which ends
    // application.exec.
    TerminationSignals terminationSignals([&logger, weak = std::weak_ptr(delegate)](int number) {
        logger.notice(std::string("Stopping on SIG") + sigabbrev_np(number) + ".");
        if (auto self = weak.lock()) {
            self->quitApplication();
        }
    });
    delegate->applicationDidFinishLaunching();
    // Only the headless run exits on a launch error; the tray keeps running with the error as its
    // start-up error.
    if (exitOnLaunchError && delegate->launchError()) {
        // The notification that it could not start goes out before it ends.
        notifier.finishPending(DBusDesktopNotifier::answerLimit);
        return 1;
    }
    const int status = application.exec();
    if (!delegate->applicationWillTerminate()) {
        // Destroying the bridge now could pull its parts from under the handler
        // that is still running; the ledger on disk is safe as after a crash.
        logger.error("The server did not finish within the stop grace (a name lookup may hang); "
                     "Varnello Bridge exits without waiting for it.");
        // Buffered output is flushed by hand because _Exit skips destructors and atexit handlers.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

} // namespace

int runBridgeProgram(int& argc, char** argv, const ProgramOptions& options, FrontEnd frontEnd,
                     std::shared_ptr<LogSink> logSink) {
    const Logger logger(logSink, "lifecycle");
    // This case is headless too, so after the notice it takes the headless branch below.
    if (frontEnd == FrontEnd::headlessWithoutDisplay) {
        logger.notice("No graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set): running "
                      "headless.");
    }
    if (frontEnd == FrontEnd::tray) {
        QApplication application(argc, argv);
        QtMainExecutor mainExecutor(application);
        // The variable must be set and non-empty to turn menu printing on.
        const char* printMenus = std::getenv("VARNELLO_PRINT_MENU");
        QtTrayFrontEnd tray(logger, printMenus != nullptr && *printMenus != '\0');
        DBusDesktopNotifier notifier(logger);
        // tray and notifier are declared before the delegate, so they are destroyed after it, as
        // its constructor requires.
        auto delegate = std::make_shared<AppDelegate>(
            logger, tray, preferencesFactory(logger),
            coordinatorFactory(mainExecutor, logSink, options), &notifier);
        tray.setActionHandler(
            [weak = std::weak_ptr(delegate)](MenuAction action, const std::string& argument) {
                if (auto self = weak.lock()) {
                    self->perform(action, argument);
                }
            });
        // Declared before the service that serves it, so the service is destroyed first.
        BridgeMonitors monitors(eventsOf(delegate), listenerStateOf(delegate));
        SessionBusService service([&tray] { return tray.showWindow(); },
                                  statusOf(delegate, options.midi), midiDestinationCalls(delegate),
                                  backupChanger(delegate));
        service.serveMonitors(monitors);
        service.setConnectedIPadsSource(connectedIPadsOf(delegate));
        // Registering before launch lets a second tray find the name taken and hand over to the
        // running bridge.
        const auto registration = service.registerOn(QDBusConnection::sessionBus());
        if (registration == SessionBusService::Registration::nameTaken) {
            // When the running bridge does not answer, this one goes on, and logRegistration logs
            // the taken name.
            if (const auto shown = showRunningBridge(logger)) {
                return *shown;
            }
        }
        logRegistration(logger, registration);
        // Networks come and go without any change of the bridge's own.
        QTimer addressRefresh;
        QObject::connect(&addressRefresh, &QTimer::timeout, [weak = std::weak_ptr(delegate)] {
            if (auto self = weak.lock()) {
                self->refreshAddresses();
            }
        });
        addressRefresh.start(addressRefreshInterval);
        return serve(application, delegate, logger, false, notifier);
    }
    QCoreApplication application(argc, argv);
    QtMainExecutor mainExecutor(application);
    HeadlessFrontEnd headless;
    DBusDesktopNotifier notifier(logger);
    auto delegate = std::make_shared<AppDelegate>(
        logger, headless, preferencesFactory(logger),
        coordinatorFactory(mainExecutor, logSink, options), &notifier);
    // A service has no window to show; a second one is refused by the ledger's lock.
    BridgeMonitors monitors(eventsOf(delegate), listenerStateOf(delegate));
    // The headless service answers ShowWindow with false.
    SessionBusService service([] { return false; }, statusOf(delegate, options.midi),
                              midiDestinationCalls(delegate), backupChanger(delegate));
    service.serveMonitors(monitors);
    service.setConnectedIPadsSource(connectedIPadsOf(delegate));
    logRegistration(logger, service.registerOn(QDBusConnection::sessionBus()));
    return serve(application, delegate, logger, true, notifier);
}

int runStatusCommand(int& argc, char** argv, bool json) {
    QCoreApplication application(argc, argv);
    const RunningBridgeAnswer answer =
        callRunningBridge("Status", DBusDesktopNotifier::answerLimit);
    switch (answer.outcome) {
    case RunningBridgeAnswer::Outcome::notRunning:
        std::fprintf(stderr, "%s\n", operatorText(OperatorText::notRunning).data());
        // Exit status 3 means no bridge is running; 1 means no usable answer, including a report
        // that fails to parse.
        return 3;
    case RunningBridgeAnswer::Outcome::noAnswer:
    case RunningBridgeAnswer::Outcome::refused:
        std::fprintf(stderr, "%s (%s)\n",
                     operatorText(OperatorText::noAnswerFromRunningBridge).data(),
                     answer.text.c_str());
        return 1;
    case RunningBridgeAnswer::Outcome::answered:
        break;
    }
    try {
        nlohmann::json report = nlohmann::json::parse(answer.text);
        // The count is replaced by the size of the named list, so they always agree; for example,
        // a list of two names sets iPadsConnected to 2. If that second call fails, the count is
        // removed and the failure text is kept under iPadsUnknown.
        if (report.contains("iPadsConnected")) {
            // Counted and named from one list: the iPads that said hello, as the bridge's
            // own server holds them.
            const RunningBridgeAnswer names =
                callRunningBridge("ConnectedIPads", DBusDesktopNotifier::answerLimit);
            if (names.outcome == RunningBridgeAnswer::Outcome::answered) {
                report["iPads"] = nlohmann::json::parse(names.text);
                report["iPadsConnected"] = report["iPads"].size();
            } else {
                report.erase("iPadsConnected");
                report["iPadsUnknown"] = names.text;
            }
        }
        // --json prints the compact report on one line; otherwise it is turned into readable
        // lines.
        const std::string shown = json ? report.dump() + "\n" : bridgeStatusLines(report);
        std::fputs(shown.c_str(), stdout);
        return 0;
    } catch (const nlohmann::json::exception& error) {
        std::fprintf(stderr, "%s (%s)\n",
                     operatorText(OperatorText::noAnswerFromRunningBridge).data(), error.what());
        return 1;
    }
}

int runOSCBackupCommand(int& argc, char** argv, const ProgramOptions& options) {
    QCoreApplication application(argc, argv);
    const bool list = options.mode == ProgramOptions::Mode::oscBackupList;
    // Any mode other than add maps to remove; in list mode the value is not used.
    const OSCBackupChange change = options.mode == ProgramOptions::Mode::oscBackupAdd
                                       ? OSCBackupChange::add
                                       : OSCBackupChange::remove;
    const RunningBridgeAnswer answer =
        list
            ? callRunningBridge("Status", DBusDesktopNotifier::answerLimit)
            : callRunningBridge(change == OSCBackupChange::add ? "AddOSCBackup" : "RemoveOSCBackup",
                                DBusDesktopNotifier::answerLimit, options.oscBackup);
    try {
        switch (answer.outcome) {
        case RunningBridgeAnswer::Outcome::noAnswer:
            std::fprintf(stderr, "%s (%s)\n",
                         operatorText(OperatorText::noAnswerFromRunningBridge).data(),
                         answer.text.c_str());
            return 1;
        case RunningBridgeAnswer::Outcome::refused:
            std::fprintf(stderr, "varnello-bridge: %s\n", answer.text.c_str());
            return 1;
        // The last argument tells the text whether a running bridge made the change, or the file
        // was edited here.
        case RunningBridgeAnswer::Outcome::answered: {
            const std::string lines =
                list ? runningOSCBackupLines(nlohmann::json::parse(answer.text))
                     : oscBackupChangedLines(change, options.oscBackup, true);
            std::fputs(lines.c_str(), stdout);
            return 0;
        }
        case RunningBridgeAnswer::Outcome::notRunning:
            break;
        }
        // No bridge to ask: the file is changed here, by the same rules.
        BridgePreferences preferences(std::make_unique<JsonFilePreferenceStore>(
            JsonFilePreferenceStore::defaultFile(), [](const std::string& message) {
                std::fprintf(stderr, "varnello-bridge: %s\n", message.c_str());
            }));
        if (list) {
            std::fputs(storedOSCBackupLines(preferences.oscBackupList()).c_str(), stdout);
            return 0;
        }
        if (const auto refusal = changeOSCBackups(preferences, change, options.oscBackup)) {
            std::fprintf(stderr, "varnello-bridge: %s\n", refusal->c_str());
            return 1;
        }
        std::fputs(oscBackupChangedLines(change, options.oscBackup, false).c_str(), stdout);
        return 0;
    } catch (const nlohmann::json::exception& error) {
        std::fprintf(stderr, "%s (%s)\n",
                     operatorText(OperatorText::noAnswerFromRunningBridge).data(), error.what());
        return 1;
    }
}

} // namespace varnello
