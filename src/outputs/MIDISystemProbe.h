#pragma once

#include "outputs/MIDIBackendChoice.h"
#include "outputs/MIDIHint.h"
#include "outputs/MIDIPatchbay.h"
#include "outputs/MIDIPlatformProbe.h"

#include <optional>
#include <vector>

namespace varnello {

// A MIDI system as a look before a show finds it: whether a client opens on it,
// which ports take MIDI in, and, when it does not open, the hint the bridge
// would show.
struct MIDISystemProbe {
    // 0 when a client opened; else the failure as the patchbay reports it
    // (ALSA's -errno, JACK's status bits negated).
    MIDIStatus status = 0;
    std::vector<MIDIPatchbay::Port> inputPorts;
    std::optional<MIDIHint> hint;
};

// Opens the system's patchbay on the ALSA sequencer or a running JACK server
// (never starting one), lists the ports, and closes it again; the libraries'
// own messages are kept off standard error. `system` is alsa or jack.
// Blocking; a hung server holds it. Any thread.
MIDISystemProbe probeMIDISystem(MIDIBackendChoice system, const MIDIPlatformProbe& platform);

} // namespace varnello
