#pragma once

namespace varnello {

// What the MIDI systems find on this computer when they cannot open, so that
// their hint names the real cause. Thread-safe; each answer is read afresh.
class MIDIPlatformProbe {
public:
    enum class SequencerModule {
        loaded,    // the kernel runs the ALSA sequencer
        notLoaded, // the kernel has the module, nobody loaded it
        absent,    // the kernel has no sequencer
    };
    enum class JackLibrary {
        jackd,    // the JACK library of jackd
        pipeWire, // PipeWire's JACK layer (through pw-jack, or made the default)
    };

    virtual ~MIDIPlatformProbe() = default;

    virtual SequencerModule sequencerModule() const = 0;
    // The JACK library this process was linked against at run time.
    virtual JackLibrary jackLibrary() const = 0;
    // A PipeWire daemon answers on this user's socket.
    virtual bool pipeWireRunning() const = 0;
    virtual bool jackServerInstalled() const = 0;
};

} // namespace varnello
