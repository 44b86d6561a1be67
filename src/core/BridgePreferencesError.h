#pragma once

#include "support/TypedError.h"

#include <string>
#include <utility>

namespace varnello {

enum class BridgePreferencesErrorCode {
    invalidHost,
    invalidPort,
    saveFailed,
    invalidIPadPort,
    tooManyBackups,
    duplicateBackup,
    backupNotListed,
    invalidBackupEntry,
    backupsNotAList,
};

// What a BridgePreferencesError's text names; 0 or empty for a case that does not.
struct BridgePreferencesErrorValues {
    int errorNumber = 0;
    std::string storedValue;

    friend bool operator==(const BridgePreferencesErrorValues&,
                           const BridgePreferencesErrorValues&) = default;
};

// Why preferences were not saved: a rejected host or port, a backup list that
// breaks its rules, or a preferences file that could not be written (its errno
// value); or why a stored iPad port or backup entry cannot be used (the value as
// stored, or the destination's text). Thread-safe (a plain value).
class BridgePreferencesError : public TypedError<BridgePreferencesError, BridgePreferencesErrorCode,
                                                 BridgePreferencesErrorValues> {
public:
    static BridgePreferencesError invalidHost();
    static BridgePreferencesError invalidPort();
    static BridgePreferencesError saveFailed(int errorNumber);
    // `storedValue`: the value under "iPadPort" as JSON text.
    static BridgePreferencesError invalidIPadPort(std::string storedValue);
    static BridgePreferencesError tooManyBackups();
    // `destination`: the backup's text, "10.0.0.2:53000".
    static BridgePreferencesError duplicateBackup(std::string destination);
    static BridgePreferencesError backupNotListed(std::string destination);
    static BridgePreferencesError invalidBackupEntry();
    static BridgePreferencesError backupsNotAList();

    // The errno value of saveFailed, 0 for the other cases.
    int errorNumber() const noexcept { return values().errorNumber; }
    // The stored value of invalidIPadPort, the destination of duplicateBackup and
    // backupNotListed, empty for the other cases.
    const std::string& storedValue() const noexcept { return values().storedValue; }

private:
    friend TypedError;

    BridgePreferencesError(Code code, Values values) : TypedError(code, std::move(values)) {}
    static std::string describe(Code code, const Values& values);
};

} // namespace varnello
