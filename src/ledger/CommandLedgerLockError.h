#pragma once

#include "support/TypedError.h"

#include <string>

namespace varnello {

enum class CommandLedgerLockErrorCode {
    alreadyInUse,
};

// Refusal to open a command ledger whose files another process is using: two
// writers would each keep their own history and overwrite the other's, so a command
// could run twice. Thread-safe.
class CommandLedgerLockError
    : public TypedError<CommandLedgerLockError, CommandLedgerLockErrorCode> {
public:
    static CommandLedgerLockError alreadyInUse() {
        return CommandLedgerLockError(Code::alreadyInUse);
    }

private:
    friend TypedError;

    explicit CommandLedgerLockError(Code code) : TypedError(code, {}) {}
    static std::string describe(Code code, const Values&);
};

} // namespace varnello
