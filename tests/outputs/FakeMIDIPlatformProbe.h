/*
 * Answers each platform question from a public field the test sets; by default the sequencer
 * module is loaded, the library is jackd's, PipeWire is not running and a JACK server is
 * installed.
 */
#pragma once

#include "outputs/MIDIPlatformProbe.h"

namespace varnello::test {

// A computer as a test describes it.
struct FakeMIDIPlatformProbe final : MIDIPlatformProbe {
    SequencerModule module = SequencerModule::loaded;
    JackLibrary library = JackLibrary::jackd;
    bool pipeWire = false;
    bool jackd = true;

    SequencerModule sequencerModule() const override { return module; }
    JackLibrary jackLibrary() const override { return library; }
    bool pipeWireRunning() const override { return pipeWire; }
    bool jackServerInstalled() const override { return jackd; }
};

} // namespace varnello::test
