/*
 * Turns each preferences error code into its message and provides one factory per code. Each
 * factory fills only the values its code's text uses. saveFailed sets errorNumber, and the three
 * codes that name a stored value or a destination set storedValue. All other codes carry the
 * default values, so two errors with one of those codes compare equal.
 */
#include "core/BridgePreferencesError.h"

#include "core/OSCDestinationRules.h"

#include <utility>

namespace varnello {

std::string BridgePreferencesError::describe(Code code, const Values& values) {
    switch (code) {
    case Code::invalidHost:
        return "Enter a valid host name or IP address.";
    case Code::invalidPort:
        return "The UDP port must be between 1 and 65535.";
    case Code::saveFailed:
        return "Could not save the Bridge preferences (error " +
               std::to_string(values.errorNumber) + ").";
    case Code::invalidIPadPort:
        // The stored value is JSON text, so a stored string keeps its JSON quotes inside the curly
        // ones.
        return "The preference \u2018iPadPort\u2019 must be a TCP port between 1 and 65535, not "
               "\u2018" +
               values.storedValue + "\u2019.";
    case Code::tooManyBackups:
        // The count comes from OSCDestinationRules, so the message follows that limit.
        return "There can be at most " + std::to_string(maximumOSCBackupDestinations) +
               " backup destinations.";
    case Code::duplicateBackup:
        return "\u2018" + values.storedValue + "\u2019 is already a backup destination.";
    case Code::backupNotListed:
        return "\u2018" + values.storedValue + "\u2019 is not a backup destination.";
    case Code::invalidBackupEntry:
        return "A backup destination must be an object with a host and a port.";
    case Code::backupsNotAList:
        return "The preference \u2018oscBackupDestinations\u2019 is not a list of backup "
               "destinations; correct or remove it in the preferences file.";
    }
    // Reached only for a value outside the enumerators, and gives an empty text.
    return {};
}

BridgePreferencesError BridgePreferencesError::invalidHost() {
    return BridgePreferencesError(Code::invalidHost, {});
}

BridgePreferencesError BridgePreferencesError::invalidPort() {
    return BridgePreferencesError(Code::invalidPort, {});
}

BridgePreferencesError BridgePreferencesError::saveFailed(int errorNumber) {
    return BridgePreferencesError(Code::saveFailed, {errorNumber, {}});
}

BridgePreferencesError BridgePreferencesError::invalidIPadPort(std::string storedValue) {
    // errorNumber stays 0, keeping errorNumber() meaningful only for saveFailed.
    return BridgePreferencesError(Code::invalidIPadPort, {0, std::move(storedValue)});
}

BridgePreferencesError BridgePreferencesError::tooManyBackups() {
    return BridgePreferencesError(Code::tooManyBackups, {});
}

BridgePreferencesError BridgePreferencesError::duplicateBackup(std::string destination) {
    return BridgePreferencesError(Code::duplicateBackup, {0, std::move(destination)});
}

BridgePreferencesError BridgePreferencesError::backupNotListed(std::string destination) {
    return BridgePreferencesError(Code::backupNotListed, {0, std::move(destination)});
}

BridgePreferencesError BridgePreferencesError::invalidBackupEntry() {
    return BridgePreferencesError(Code::invalidBackupEntry, {});
}

BridgePreferencesError BridgePreferencesError::backupsNotAList() {
    return BridgePreferencesError(Code::backupsNotAList, {});
}

} // namespace varnello
