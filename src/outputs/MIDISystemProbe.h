#pragma once

#include "outputs/MIDIBackendChoice.h"
#include "outputs/MIDISystem.h"

#include <string>
#include <vector>

namespace varnello {

// A MIDI system as a look before a show finds it: whether a client opens on it, and
// which ports take MIDI in ("client:port").
struct MIDISystemProbe {
    // 0 when a client opened; else the failure as the MIDI source reports it
    // (ALSA's -errno, JACK's status bits negated).
    MIDIStatus status = 0;
    std::vector<std::string> inputPorts;
};

// Opens a client of its own on the ALSA sequencer or a running JACK server (never
// starting one), lists the ports, and closes it again; JACK's messages are kept off
// standard error, and so are ALSA's (for the whole process). `system` is alsa or jack. Blocking; a
// hung server holds it. Any thread.
MIDISystemProbe probeMIDISystem(MIDIBackendChoice system);

} // namespace varnello
