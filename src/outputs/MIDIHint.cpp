#include "outputs/MIDIHint.h"

namespace varnello {

std::string_view midiHintText(MIDIHint hint) noexcept {
    switch (hint) {
    case MIDIHint::sequencerModuleNotLoaded:
        return "The ALSA sequencer module is not loaded: run \u2018sudo modprobe snd-seq\u2019.";
    case MIDIHint::sequencerNotInKernel:
        return "This kernel has no ALSA sequencer: use a JACK server (--midi=jack).";
    case MIDIHint::sequencerNotPermitted:
        return "This user may not open /dev/snd/seq: add it to the \u2018audio\u2019 group.";
    case MIDIHint::pipeWireNeedsItsJackLibrary:
        return "No JACK server answers, but PipeWire runs: start the bridge through "
               "\u2018pw-jack varnello-bridge\u2019.";
    case MIDIHint::pipeWireNotRunning:
        return "The bridge uses PipeWire\u2019s JACK library, but PipeWire is not running for "
               "this user.";
    case MIDIHint::jackServerNotRunning:
        return "No JACK server answers: start jackd, or run the bridge through "
               "\u2018pw-jack\u2019 on PipeWire.";
    case MIDIHint::noJackServerInstalled:
        return "No JACK server is installed: install jackd2, or pipewire-jack and run the "
               "bridge through \u2018pw-jack\u2019.";
    }
    return {};
}

} // namespace varnello
