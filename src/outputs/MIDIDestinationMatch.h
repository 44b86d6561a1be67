#pragma once

#include "outputs/MIDIPatchbay.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnello {

// The port a destination's name stands for, among `ports` (in the system's
// order), tried in this order:
// 1. "client:port" with both names exact (a client name may itself hold a colon);
// 2. a client's name alone: its first port that accepts connections;
// 3. the same with a client whose name is the given one followed by a space and
//    more ("FLUID Synth" for "FLUID Synth (1234)": some programs add their
//    process number) or by a hyphen and digits (JACK's second "fluidsynth-01");
// 4. the system's numbers ("128:0", or "128" for the client's first port).
// Thread-safe.
std::optional<MIDIPatchbay::Port> matchMIDIDestination(std::string_view name,
                                                       std::span<const MIDIPatchbay::Port> ports);

// A name made of the system's numbers ("128:0", "128"), which change from one
// session to the next. Thread-safe.
bool namesMIDIDestinationByNumbers(std::string_view name) noexcept;

// The name to keep for `port` when a person picks it from a list: the one most
// likely to find it again after its program restarts, among those that find
// it now: its client's name without a process number the program added
// ("FLUID Synth" for "FLUID Synth (4711)"), its client's name, then
// "client:port". Thread-safe.
std::string lastingMIDIDestinationName(const MIDIPatchbay::Port& port,
                                       std::span<const MIDIPatchbay::Port> ports);

} // namespace varnello
