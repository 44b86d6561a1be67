/*
 * Gives the only lock error code its fixed message; the switch just breaks to it, and values go
 * unused.
 */
#include "ledger/CommandLedgerLockError.h"

namespace varnello {

std::string CommandLedgerLockError::describe(Code code, const Values&) {
    switch (code) {
    case Code::alreadyInUse:
        break;
    }
    return "Varnello Bridge is already running: another Varnello Bridge is already using the "
           "command ledger.";
}

} // namespace varnello
