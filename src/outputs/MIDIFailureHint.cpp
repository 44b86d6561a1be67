/*
 * Turns a failure to open either MIDI system into a hint at its remedy, asking the probe only what
 * that case needs to know.
 */
#include "outputs/MIDIFailureHint.h"

#include <cerrno>

namespace varnello {

std::optional<MIDIHint> sequencerFailureHint(MIDIStatus status, const MIDIPlatformProbe& probe) {
    // ALSA reports failure as a negative errno, so -EACCES becomes EACCES here.
    switch (-status) {
    case EACCES:
    case EPERM:
        return MIDIHint::sequencerNotPermitted;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        // A missing device can mean a module that is not loaded or a kernel without the sequencer.
        // If the module is loaded, no remedy can be named.
        switch (probe.sequencerModule()) {
        case MIDIPlatformProbe::SequencerModule::notLoaded:
            return MIDIHint::sequencerModuleNotLoaded;
        case MIDIPlatformProbe::SequencerModule::absent:
            return MIDIHint::sequencerNotInKernel;
        case MIDIPlatformProbe::SequencerModule::loaded:
            break;
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<MIDIHint> jackServerFailureHint(const MIDIPlatformProbe& probe) {
    const bool pipeWireRuns = probe.pipeWireRunning();
    // With PipeWire's JACK library in use, only a stopped PipeWire is worth a hint. Otherwise, a
    // running PipeWire means the other library was loaded.
    if (probe.jackLibrary() == MIDIPlatformProbe::JackLibrary::pipeWire) {
        return pipeWireRuns ? std::nullopt : std::optional(MIDIHint::pipeWireNotRunning);
    }
    if (pipeWireRuns) {
        return MIDIHint::pipeWireNeedsItsJackLibrary;
    }
    return probe.jackServerInstalled() ? MIDIHint::jackServerNotRunning
                                       : MIDIHint::noJackServerInstalled;
}

} // namespace varnello
