#pragma once

#include <exception>
#include <string>

namespace varnello {

// Why preferences were not saved: a rejected host or port, a backup list that
// breaks its rules, or a preferences file that could not be written (its errno
// value); or why a stored iPad port or backup entry cannot be used (the value as
// stored, or the destination's text). Thread-safe (a plain value).
class BridgePreferencesError : public std::exception {
public:
    enum class Code {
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

    Code code() const noexcept { return code_; }
    // The errno value of saveFailed, 0 for the other cases.
    int errorNumber() const noexcept { return errorNumber_; }
    // The stored value of invalidIPadPort, the destination of duplicateBackup and
    // backupNotListed, empty for the other cases.
    const std::string& storedValue() const noexcept { return storedValue_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const BridgePreferencesError& a,
                           const BridgePreferencesError& b) noexcept {
        return a.code_ == b.code_ && a.errorNumber_ == b.errorNumber_ &&
               a.storedValue_ == b.storedValue_;
    }

private:
    BridgePreferencesError(Code code, int errorNumber, std::string storedValue = {});

    Code code_;
    int errorNumber_;
    std::string storedValue_;
    std::string message_;
};

} // namespace varnello
