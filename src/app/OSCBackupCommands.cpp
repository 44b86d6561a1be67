/*
 * Builds the texts of the OSC backup commands and applies a change to the preferences. A change
 * parses HOST:PORT, then adds or removes that destination, and turns a BridgePreferencesError into
 * its message. The two listings write one line per backup, a single "no backups" line when there
 * are none, and then one line per problem.
 */
#include "app/OSCBackupCommands.h"

#include "app/BridgeStatusReport.h"
#include "app/OperatorText.h"
#include "core/BridgePreferencesError.h"
#include "core/OSCDestinationRules.h"

namespace varnello {

namespace {

std::string listedOrNone(std::string lines) {
    // An empty list becomes the single "no backups" line, so the problem lines that follow never
    // stand alone.
    return lines.empty() ? std::string(operatorText(OperatorText::noOSCBackups)) + "\n" : lines;
}

} // namespace

std::optional<std::string> changeOSCBackups(BridgePreferences& preferences, OSCBackupChange change,
                                            const std::string& text) {
    try {
        // Both the parse and the change are inside the try; only a BridgePreferencesError becomes
        // the returned message, and any other exception propagates.
        const OSCBackupDestination destination = oscDestinationFromText(text);
        if (change == OSCBackupChange::add) {
            preferences.addOSCBackupDestination(destination.host, destination.port);
        } else {
            preferences.removeOSCBackupDestination(destination.host, destination.port);
        }
    } catch (const BridgePreferencesError& error) {
        return error.message();
    }
    return std::nullopt;
}

std::string oscBackupChangedLines(OSCBackupChange change, const std::string& text,
                                  bool bridgeRunning) {
    // The text is parsed again and shown as text() gives it, not as it was typed.
    std::string lines = "Backup " + oscDestinationFromText(text).text() +
                        (change == OSCBackupChange::add ? " added.\n" : " removed.\n");
    if (!bridgeRunning) {
        lines += std::string(operatorText(OperatorText::oscBackupsFromNextStart)) + "\n";
    }
    return lines;
}

std::string storedOSCBackupLines(const OSCBackupList& list) {
    std::string lines;
    for (const OSCBackupDestination& destination : list.destinations()) {
        lines += "Backup " + destination.text() + "\n";
    }
    lines = listedOrNone(std::move(lines));
    for (const std::string& problem : list.problems()) {
        lines += problem + "\n";
    }
    return lines;
}

std::string runningOSCBackupLines(const nlohmann::json& report) {
    std::string lines;
    // at throws when a key is missing, and get<std::string> throws when a problem is not a string.
    for (const nlohmann::json& backup : report.at("oscBackups")) {
        lines += oscBackupStatusLine(backup) + "\n";
    }
    lines = listedOrNone(std::move(lines));
    for (const nlohmann::json& problem : report.at("oscBackupProblems")) {
        lines += problem.get<std::string>() + "\n";
    }
    return lines;
}

} // namespace varnello
