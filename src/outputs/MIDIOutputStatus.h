#pragma once

#include "outputs/MIDIHint.h"
#include "outputs/VirtualMIDISourceError.h"

#include <optional>
#include <string>

namespace varnello {

// Whether the virtual source is there for other MIDI programs.
enum class MIDIConnectionState {
    connected, // the client and its source are published
    notOpened, // no MIDI system could be opened since the start; tried again every second
    lost,      // the MIDI system let go of them; tried again every second
};

// What the bridge knows of its MIDI output, for the log, the menu and the
// status report. A plain value.
struct MIDIOutputStatus {
    MIDIConnectionState state = MIDIConnectionState::notOpened;
    // The system that carries the source, or the one tried last ("alsa", "jack").
    std::string systemName;
    // While connected: where the source is, for a person ("ALSA sequencer,
    // client 128 ‘Varnello Bridge’, port 0").
    std::string description;
    // While not connected: why the latest attempt failed ("Create MIDI
    // client", …), or, after a loss and before any attempt, the send that found it.
    std::optional<VirtualMIDISourceError> failure;
    // What a person can do about that failure.
    std::optional<MIDIHint> hint;
    // What the MIDI libraries printed during the failed attempt.
    std::string libraryMessages;

    friend bool operator==(const MIDIOutputStatus&, const MIDIOutputStatus&) = default;
};

} // namespace varnello
