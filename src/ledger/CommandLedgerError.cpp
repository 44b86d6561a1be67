/*
 * Maps each ledger error code to its fixed user-facing message; the values argument goes unused,
 * since none of these errors carries any.
 */
#include "ledger/CommandLedgerError.h"

namespace varnello {

std::string CommandLedgerError::describe(Code code, const Values&) {
    switch (code) {
    case Code::unsupportedOrDamagedFormat:
        return "The command ledger has an unknown or corrupted format.";
    case Code::unknownReservation:
        return "The Bridge command is not reserved.";
    case Code::legacyHistoryMayBeIncomplete:
        return "The legacy command ledger reached its retention limit; earlier command IDs may be "
               "missing.";
    case Code::saturated:
        return "The command ledger reached its safe capacity limit.";
    case Code::storageUnavailable:
        return "Could not save the command ledger safely.";
    }
    // Reached only for a code outside the enumerators, such as one cast from an integer, which
    // then reads as a storage failure.
    return "Could not save the command ledger safely.";
}

} // namespace varnello
