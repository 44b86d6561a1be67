#pragma once

#include "app/NetworkAddresses.h"
#include "app/TrayMenuModel.h"
#include "bridge/BridgeRuntimeSnapshot.h"
#include "outputs/MIDIBackendChoice.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace varnello {

// A preferences file that cannot be read: the line the menu shows, and why.
struct PreferencesDamage {
    std::string line;
    std::string detail;
};

// What `varnello-bridge status` reports of a running bridge, taken from its snapshot
// (or from its start-up error) and, while iPads can connect, the reachable
// `addresses` with the iPad port, as one JSON object: the form the bridge hands out
// over the session bus and `status --json` prints. Thread-safe (pure functions).
nlohmann::json
bridgeStatusReport(const std::optional<BridgeRuntimeSnapshot>& snapshot,
                   const std::optional<std::string>& launchError, MIDIBackendChoice midi,
                   const std::optional<PreferencesDamage>& damage = std::nullopt,
                   const std::optional<std::vector<InterfaceAddress>>& addresses = std::nullopt);

// The named MIDI destinations as the report holds them: name, state
// ("connected", "notPresent", "notConnected", "refused"), the menu's line, the
// address found and the system's refusal when there are. Thread-safe.
nlohmann::json midiDestinationsReport(const MIDIDestinationsView& view);

// The same as plain lines, in the order the menu shows them. Throws
// nlohmann::json::exception for an object of another shape.
std::string bridgeStatusLines(const nlohmann::json& report);

// One backup of the report as its line: "Backup 10.0.0.2:53000 \u2014 sending
// (cues sent 12, refused 0, skipped 0)". Throws nlohmann::json::exception.
std::string oscBackupStatusLine(const nlohmann::json& backup);

} // namespace varnello
