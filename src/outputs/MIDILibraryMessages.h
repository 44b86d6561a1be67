#pragma once

#include <string>

namespace varnello {

// What alsa-lib and libjack print about their own failures ("ALSA lib
// seq_hw.c:…", "Cannot connect to server socket…"), kept here instead of on
// standard error: the bridge says what failed in its own words, and logs these
// once with them when they help. Keeps the last few lines. Thread-safe; a
// message that arrives while another is being kept (JACK may write from its
// process thread) is dropped rather than waited for.
class MIDILibraryMessages {
public:
    // Points both libraries' message handlers here. Idempotent.
    static void capture();
    // The lines kept since the last take, one per line; they are forgotten.
    static std::string take();
};

} // namespace varnello
