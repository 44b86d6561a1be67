/*
 * Tries once to open a MIDI system's patchbay and, when that fails, picks the hint from the
 * platform probe.
 */
#include "outputs/MIDISystemProbe.h"

#include "outputs/MIDIFailureHint.h"
#include "outputs/MIDILibraryMessages.h"

#include <jack/jack.h>

namespace varnello {

MIDISystemProbe probeMIDISystem(MIDIBackendChoice system, const MIDIPlatformProbe& platform) {
    MIDILibraryMessages::capture();
    const bool jack = system == MIDIBackendChoice::jack;
    const auto patchbay = makeMIDIPatchbay(jack ? "jack" : "alsa");
    MIDISystemProbe probe;
    // The handler ignores every event, and close is called only on success.
    probe.status = patchbay->open([](const MIDIPatchbay::Event&) {});
    if (probe.status == 0) {
        probe.inputPorts = patchbay->inputPorts();
        patchbay->close();
    } else if (!jack) {
        probe.hint = sequencerFailureHint(probe.status, platform);
    } else if ((-probe.status & JackServerFailed) != 0) {
        probe.hint = jackServerFailureHint(platform);
    }
    // Their words are not the doctor's: its findings say what failed.
    MIDILibraryMessages::take();
    return probe;
}

} // namespace varnello
