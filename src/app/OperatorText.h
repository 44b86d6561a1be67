#pragma once

#include "server/BridgeServerState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnello {

// The texts the program says to the person who looks after it, beyond the menu's
// own: in the window, the log, desktop notifications and the status and ledger
// commands. All of them are here, so that each has one wording. Thread-safe.
enum class OperatorText {
    noTrayShowsWindow,
    windowClosedKeepsRunning,
    ledgerFull,
    ledgerStatusPointer,
    notRunning,
    sessionBusUnavailable,
    sessionBusNameTaken,
    shownRunningWindow,
    runningWithoutWindow,
    noAnswerFromRunningBridge,
    notificationServerUnavailable,
    startupFailedNotification,
    listenerReadyAgainNotification,
    listenerProblemNotification,
    ledgerFillNotification,
    monitorWatching,
    monitoredBridgeStopped,
    recentCuesHeading,
    noOSCBackups,
    oscBackupsFromNextStart,
    oscBackupFailingNotification,
    oscBackupSendingAgainNotification,
    preferencesDamagedNotification,
    addressesHeading,
    noAddresses,
};

std::string_view operatorText(OperatorText text) noexcept;

// "Command ledger 83% full", or the full line at 100%.
std::string ledgerFillLine(int percent);

// The log line when the ledger passes a warning threshold.
std::string ledgerThresholdMessage(int percent);

// The line shown while the preferences file cannot be read, naming the iPad port in
// use: `fixedPort` when one was given on the command line (the file's cannot be
// read), else the one the system chose once the listener is `state` ready.
std::string preferencesDamagedLine(std::optional<std::uint16_t> fixedPort,
                                   const BridgeServerState& state);

} // namespace varnello
