#pragma once

#include "outputs/MIDIHint.h"
#include "outputs/MIDIPlatformProbe.h"
#include "outputs/MIDISystem.h"

#include <optional>

namespace varnello {

// The hint for an ALSA sequencer client that did not open with `status` (ALSA's
// -errno); nothing when the cause has no remedy the bridge can name.
// Thread-safe.
std::optional<MIDIHint> sequencerFailureHint(MIDIStatus status, const MIDIPlatformProbe& probe);

// The hint for a JACK client that no server answered (JackServerFailed among
// the status bits). Thread-safe.
std::optional<MIDIHint> jackServerFailureHint(const MIDIPlatformProbe& probe);

} // namespace varnello
