#pragma once

#include <string_view>

namespace varnello {

// Why no MIDI system could be opened, as far as the bridge can tell, each with
// the remedy a person can apply. Shown on a line of its own below the MIDI
// error in the menu, the window, the log and the status report.
enum class MIDIHint {
    sequencerModuleNotLoaded,    // the kernel has the sequencer module, not loaded
    sequencerNotInKernel,        // no sequencer module in this kernel at all
    sequencerNotPermitted,       // /dev/snd/seq exists, this user may not open it
    pipeWireNeedsItsJackLibrary, // PipeWire runs, the bridge uses jackd's libjack
    pipeWireNotRunning,          // PipeWire's libjack in use, no PipeWire to answer
    jackServerNotRunning,        // jackd is installed and not running
    noJackServerInstalled,       // neither jackd nor PipeWire's JACK layer here
};

// The hint's fixed English text. Thread-safe.
std::string_view midiHintText(MIDIHint hint) noexcept;

} // namespace varnello
