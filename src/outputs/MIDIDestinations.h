#pragma once

#include "outputs/MIDIBackendChoice.h"
#include "outputs/MIDIDestinationKeeper.h"
#include "support/ThreadExecutor.h"

#include <memory>

namespace varnello {

// The keeper of the bridge's named MIDI destinations on a thread of its own
// (or, in tests, on a context they drive), which ends before the keeper goes,
// so that nothing of the keeper runs while it does. Created and destroyed on
// one thread; the keeper's methods may be called from any.
class MIDIDestinations {
public:
    explicit MIDIDestinations(
        MIDIDestinationKeeper::PatchbayFactory makePatchbay = makeMIDIPatchbay);
    // On `context`, which must outlive this object.
    MIDIDestinations(MIDIDestinationKeeper::PatchbayFactory makePatchbay, Executor& context);
    ~MIDIDestinations();

    MIDIDestinations(const MIDIDestinations&) = delete;
    MIDIDestinations& operator=(const MIDIDestinations&) = delete;

    MIDIDestinationKeeper& keeper() noexcept { return keeper_; }

private:
    std::unique_ptr<ThreadExecutor> thread_;
    MIDIDestinationKeeper keeper_;
};

} // namespace varnello
