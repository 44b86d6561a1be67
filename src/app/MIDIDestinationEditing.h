#pragma once

#include "core/BridgePreferences.h"
#include "outputs/MIDIDestinationStatus.h"
#include "outputs/MIDIPatchbay.h"

#include <string>
#include <vector>

namespace varnello {

// What naming a MIDI destination, or no longer naming it, did.
struct MIDIDestinationEdit {
    enum class Outcome { added, alreadyNamed, removed, notNamed };
    Outcome outcome = Outcome::notNamed;
    // Whether a port of the MIDI system answers to the name now.
    bool present = false;

    friend bool operator==(const MIDIDestinationEdit&, const MIDIDestinationEdit&) = default;
};

// The ports a view offers, as a patchbay lists them. Thread-safe.
std::vector<MIDIPatchbay::Port> offeredPorts(const MIDIDestinationsView& view);

// The edits of the preference from the menu, the window and the `midi` command
// (through the running bridge, or on the file when none runs). They write the
// preferences, which notify their observers: main thread. Throw
// BridgePreferencesError::saveFailed.

// Adds `name` as given: a name that finds nothing now is kept for when it appears.
MIDIDestinationEdit nameMIDIDestination(BridgePreferences& preferences, const std::string& name,
                                        const std::vector<MIDIPatchbay::Port>& ports);
MIDIDestinationEdit unnameMIDIDestination(BridgePreferences& preferences, const std::string& name);
// The menu's choice of the port at `address`: when names find it, every one of
// them goes; otherwise it is named under the name most likely to find it again.
void toggleMIDIDestination(BridgePreferences& preferences, const MIDIDestinationsView& view,
                           const std::string& address);

} // namespace varnello
