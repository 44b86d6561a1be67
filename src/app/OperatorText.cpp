/*
 * Maps each OperatorText value to its fixed English wording and builds the three texts that embed
 * numbers: the ledger fill line, the ledger threshold log message and the damaged-preferences
 * line. The switch returns string literals, so the returned string_views stay valid for the whole
 * program. The builders return owned strings.
 */
#include "app/OperatorText.h"

#include "ledger/CommandLedgerError.h"

namespace varnello {

std::string_view operatorText(OperatorText text) noexcept {
    switch (text) {
    case OperatorText::noTrayShowsWindow:
        return "The desktop offers no system tray: Varnello Bridge shows its window instead.";
    case OperatorText::windowClosedKeepsRunning:
        return "Varnello Bridge keeps running and serving iPads without this window. Start "
               "Varnello Bridge again to show it, or choose \u201cStop Varnello Bridge\u201d to "
               "end it.";
    case OperatorText::ledgerFull:
        return "Command ledger full: new commands are refused";
    case OperatorText::ledgerStatusPointer:
        return "To see the ledger\u2019s files and what can be done: varnello-bridge ledger status";
    case OperatorText::notRunning:
        return "Varnello Bridge is not running.";
    case OperatorText::sessionBusUnavailable:
        return "No session D-Bus: Varnello Bridge keeps serving, but a second start cannot reach "
               "it and \u2018varnello-bridge status\u2019 cannot see it.";
    case OperatorText::sessionBusNameTaken:
        return "Another Varnello Bridge holds this session\u2019s D-Bus name: "
               "\u2018varnello-bridge status\u2019 reports that one.";
    case OperatorText::shownRunningWindow:
        return "Varnello Bridge is already running: its window is shown.";
    case OperatorText::runningWithoutWindow:
        return "Varnello Bridge is already running, in the tray or as a service; "
               "\u2018varnello-bridge status\u2019 tells how it is doing.";
    case OperatorText::noAnswerFromRunningBridge:
        return "Varnello Bridge is running but did not answer over the session D-Bus.";
    case OperatorText::notificationServerUnavailable:
        return "No desktop notification server answered: notifications are not shown.";
    case OperatorText::startupFailedNotification:
        return "Varnello Bridge could not start";
    case OperatorText::listenerReadyAgainNotification:
        return "Varnello Bridge is reachable again";
    case OperatorText::listenerProblemNotification:
        return "iPads cannot reach Varnello Bridge";
    case OperatorText::ledgerFillNotification:
        return "Varnello Bridge command ledger";
    case OperatorText::monitorWatching:
        return "Watching Varnello Bridge: one line per event. Ctrl+C ends the monitor.";
    case OperatorText::monitoredBridgeStopped:
        return "Varnello Bridge stopped.";
    case OperatorText::recentCuesHeading:
        return "Recent cues, newest first";
    case OperatorText::noOSCBackups:
        return "No OSC backup destinations.";
    case OperatorText::oscBackupsFromNextStart:
        return "Varnello Bridge is not running; the change applies from its next start.";
    case OperatorText::oscBackupFailingNotification:
        return "An OSC backup gets no cues";
    case OperatorText::oscBackupSendingAgainNotification:
        return "An OSC backup gets cues again";
    case OperatorText::preferencesDamagedNotification:
        return "Varnello Bridge preferences file damaged";
    case OperatorText::addressesHeading:
        return "If an iPad does not find the bridge, type one of these addresses:";
    case OperatorText::noAddresses:
        return "No network interface has an address: iPads cannot reach this computer.";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; the
    // result is then empty.
    return {};
}

std::string ledgerFillLine(int percent) {
    // Anything at or above 100 uses the shared full-ledger wording. Example: 83 gives "Command
    // ledger 83% full", while 100 or 120 gives "Command ledger full: new commands are refused".
    if (percent >= 100) {
        return std::string(operatorText(OperatorText::ledgerFull));
    }
    return "Command ledger " + std::to_string(percent) + "% full";
}

std::string ledgerThresholdMessage(int percent) {
    if (percent >= 100) {
        // At 100% the log line reuses the saturated ledger error's own message, so the two share
        // one wording.
        return std::string(CommandLedgerError::saturated().message());
    }
    return "The command ledger is " + std::to_string(percent) +
           "% full: at 100% every new command is refused.";
}

std::string preferencesDamagedLine(std::optional<std::uint16_t> fixedPort,
                                   const BridgeServerState& state) {
    std::string line = "Preferences file damaged: using defaults; iPad port ";
    // A command-line port wins, and the state is not consulted. Example: 8123 gives "...iPad port
    // 8123 from --port".
    if (fixedPort) {
        return line + std::to_string(*fixedPort) + " from --port";
    }
    // Only a ready listener has a port to name; otherwise the line ends "iPad port chosen by the
    // system". Example: ready on 50123 gives "...iPad port 50123 chosen by the system".
    if (state.kind() == BridgeServerState::Case::ready) {
        line += std::to_string(state.port()) + " ";
    }
    return line + "chosen by the system";
}

} // namespace varnello
