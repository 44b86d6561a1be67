#pragma once

#include "core/BridgeIdentity.h"
#include "ledger/LedgerFill.h"
#include "outputs/MIDIDestinationStatus.h"
#include "outputs/MIDIOutputStatus.h"
#include "outputs/OSCBackupStatus.h"
#include "outputs/OSCForwardingConfiguration.h"
#include "server/BridgeServerState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnello {

// Everything the user interface shows about the running bridge, taken at one
// moment. A plain value, equal field by field. Thread-safe.
struct BridgeRuntimeSnapshot {
    BridgeIdentity identity;
    BridgeServerState serverState;
    std::int64_t connectedClientCount = 0;
    OSCForwardingConfiguration oscConfiguration;
    // Why the server could not start; absent when it did.
    std::optional<std::string> startupError;
    // How close the ledger is to refusing every new command.
    LedgerFill ledgerFill;
    // Whether the MIDI port is there, and if not, why.
    MIDIOutputStatus midi;
    // The MIDI destinations the preferences name, where each one stands, and
    // what the MIDI system offers.
    MIDIDestinationsView midiDestinations;
    // Each backup destination, in the order cues go to them.
    std::vector<OSCBackupStatus> oscBackups{};
    // Why stored backup entries are left out, one text each.
    std::vector<std::string> oscBackupProblems{};

    friend bool operator==(const BridgeRuntimeSnapshot&, const BridgeRuntimeSnapshot&) = default;
};

} // namespace varnello
