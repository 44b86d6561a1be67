#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnello {

// Where a destination named in the preferences stands.
enum class MIDIDestinationState {
    notPresent,   // no port of the MIDI system answers to the name
    notConnected, // present, but the bridge's port is not there to connect it
    connected,    // the bridge's port sends to it (whoever made the connection)
    refused,      // the system refused the connection; tried again when it reappears
};

// One named destination, as the menu, the window and `status` show it.
struct MIDIDestinationStatus {
    std::string name; // as the preferences name it
    MIDIDestinationState state = MIDIDestinationState::notPresent;
    std::string address; // the port the name found, in the system's address text
    std::string refusal; // the system's words, when refused

    bool operator==(const MIDIDestinationStatus&) const = default;
};

// A port that takes MIDI in, as the MIDI system offers it.
struct MIDIDestinationOffer {
    std::string address;
    std::string clientName;
    std::string portName;
    bool named = false;     // a named destination found this port
    bool connected = false; // the bridge's port sends to it

    bool operator==(const MIDIDestinationOffer&) const = default;
};

// "connected", "not present", "not connected", "refused (<the system's words>)".
// Thread-safe, as the two below.
std::string midiDestinationStateText(const MIDIDestinationStatus& status);
// The state as `status --json` names it: "connected", "notPresent", "notConnected", "refused".
std::string_view midiDestinationStateName(MIDIDestinationState state) noexcept;
// The line the menu, the window, `status` and the log show: "MIDI to FLUID Synth: connected".
std::string midiDestinationLine(const MIDIDestinationStatus& status);

// Everything the bridge knows about its MIDI destinations at one moment.
struct MIDIDestinationsView {
    // Whether the MIDI system's ports can be seen at all.
    bool available = false;
    std::vector<MIDIDestinationStatus> destinations;
    std::vector<MIDIDestinationOffer> offers;

    bool operator==(const MIDIDestinationsView&) const = default;
};

} // namespace varnello
