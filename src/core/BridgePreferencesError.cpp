#include "core/BridgePreferencesError.h"

#include "core/OSCDestinationRules.h"

#include <utility>

namespace varnello {
namespace {

std::string describe(BridgePreferencesError::Code code, int errorNumber,
                     const std::string& storedValue) {
    switch (code) {
    case BridgePreferencesError::Code::invalidHost:
        return "Enter a valid host name or IP address.";
    case BridgePreferencesError::Code::invalidPort:
        return "The UDP port must be between 1 and 65535.";
    case BridgePreferencesError::Code::saveFailed:
        return "Could not save the Bridge preferences (error " + std::to_string(errorNumber) + ").";
    case BridgePreferencesError::Code::invalidIPadPort:
        return "The preference \u2018iPadPort\u2019 must be a TCP port between 1 and 65535, not "
               "\u2018" +
               storedValue + "\u2019.";
    case BridgePreferencesError::Code::tooManyBackups:
        return "There can be at most " + std::to_string(maximumOSCBackupDestinations) +
               " backup destinations.";
    case BridgePreferencesError::Code::duplicateBackup:
        return "\u2018" + storedValue + "\u2019 is already a backup destination.";
    case BridgePreferencesError::Code::backupNotListed:
        return "\u2018" + storedValue + "\u2019 is not a backup destination.";
    case BridgePreferencesError::Code::invalidBackupEntry:
        return "A backup destination must be an object with a host and a port.";
    case BridgePreferencesError::Code::backupsNotAList:
        return "The preference \u2018oscBackupDestinations\u2019 is not a list of backup "
               "destinations; correct or remove it in the preferences file.";
    }
    return {};
}

} // namespace

BridgePreferencesError::BridgePreferencesError(Code code, int errorNumber, std::string storedValue)
    : code_(code), errorNumber_(errorNumber), storedValue_(std::move(storedValue)),
      message_(describe(code_, errorNumber_, storedValue_)) {}

BridgePreferencesError BridgePreferencesError::invalidHost() {
    return BridgePreferencesError(Code::invalidHost, 0);
}

BridgePreferencesError BridgePreferencesError::invalidPort() {
    return BridgePreferencesError(Code::invalidPort, 0);
}

BridgePreferencesError BridgePreferencesError::saveFailed(int errorNumber) {
    return BridgePreferencesError(Code::saveFailed, errorNumber);
}

BridgePreferencesError BridgePreferencesError::invalidIPadPort(std::string storedValue) {
    return BridgePreferencesError(Code::invalidIPadPort, 0, std::move(storedValue));
}

BridgePreferencesError BridgePreferencesError::tooManyBackups() {
    return BridgePreferencesError(Code::tooManyBackups, 0);
}

BridgePreferencesError BridgePreferencesError::duplicateBackup(std::string destination) {
    return BridgePreferencesError(Code::duplicateBackup, 0, std::move(destination));
}

BridgePreferencesError BridgePreferencesError::backupNotListed(std::string destination) {
    return BridgePreferencesError(Code::backupNotListed, 0, std::move(destination));
}

BridgePreferencesError BridgePreferencesError::invalidBackupEntry() {
    return BridgePreferencesError(Code::invalidBackupEntry, 0);
}

BridgePreferencesError BridgePreferencesError::backupsNotAList() {
    return BridgePreferencesError(Code::backupsNotAList, 0);
}

} // namespace varnello
