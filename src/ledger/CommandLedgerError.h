#pragma once

#include "support/TypedError.h"

#include <string>

namespace varnello {

enum class CommandLedgerErrorCode {
    unsupportedOrDamagedFormat,
    unknownReservation,
    legacyHistoryMayBeIncomplete,
    saturated,
    storageUnavailable,
};

// Every failure of the command ledger that a caller may show to a user. Thrown as an
// exception; a plain value otherwise. Thread-safe.
class CommandLedgerError : public TypedError<CommandLedgerError, CommandLedgerErrorCode> {
public:
    static CommandLedgerError unsupportedOrDamagedFormat() {
        return CommandLedgerError(Code::unsupportedOrDamagedFormat);
    }
    static CommandLedgerError unknownReservation() {
        return CommandLedgerError(Code::unknownReservation);
    }
    static CommandLedgerError legacyHistoryMayBeIncomplete() {
        return CommandLedgerError(Code::legacyHistoryMayBeIncomplete);
    }
    static CommandLedgerError saturated() { return CommandLedgerError(Code::saturated); }
    static CommandLedgerError storageUnavailable() {
        return CommandLedgerError(Code::storageUnavailable);
    }

private:
    friend TypedError;

    explicit CommandLedgerError(Code code) : TypedError(code, {}) {}
    static std::string describe(Code code, const Values&);
};

} // namespace varnello
