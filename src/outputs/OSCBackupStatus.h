#pragma once

#include "outputs/OSCBackupDestination.h"
#include "outputs/OSCBackupState.h"

#include <cstdint>

namespace varnello {

// One backup destination as the operator sees it: its state and what became of
// the cues since it was added. A plain value. Thread-safe.
struct OSCBackupStatus {
    OSCBackupDestination destination;
    OSCBackupState state;
    std::uint64_t sentCount = 0;    // handed to the network
    std::uint64_t failedCount = 0;  // refused by the network
    std::uint64_t skippedCount = 0; // not sent: no address for it yet

    friend bool operator==(const OSCBackupStatus&, const OSCBackupStatus&) = default;
};

} // namespace varnello
