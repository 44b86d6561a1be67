#pragma once

#include "app/MIDIDestinationEditing.h"
#include "outputs/MIDIDestinationStatus.h"
#include "outputs/MIDIPatchbay.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace varnello {

// What `varnello-bridge midi` hands over the session bus and prints. Pure
// functions; thread-safe.

// The destinations a MIDI system offers and those named, as one JSON object:
// "system" ("alsa", "jack"), "running" (whether a bridge looked, so that
// "connected" means something), "available", "destinations" (as `status`
// reports them) and "offers" (address, client, port, named, connected).
nlohmann::json midiDestinationListReport(const MIDIDestinationsView& view, std::string_view system,
                                         bool running);
// The list as lines: the offers marked "*" when named and "+" when connected,
// then one line per named destination.
std::string midiDestinationListText(const nlohmann::json& report);

// What naming or no longer naming a destination did: "outcome" ("added",
// "alreadyNamed", "removed", "notNamed") and "present".
nlohmann::json midiDestinationEditReport(const MIDIDestinationEdit& edit);
// What the command prints about it, for the name as given. `running`: a bridge
// applies the change now; otherwise it will at its next start.
std::string midiDestinationEditText(const std::string& name, const nlohmann::json& answer,
                                    bool running);

// One look at a MIDI system's ports without a bridge: the offers, and where the
// names would find their ports (present ones are notConnected: nothing is).
MIDIDestinationsView midiDestinationsWithoutBridge(const std::vector<MIDIPatchbay::Port>& ports,
                                                   const std::vector<std::string>& names);

} // namespace varnello
