/*
 * Owns the keeper's thread unless a context is given. thread_ is declared before keeper_, so
 * *thread_ exists when keeper_ is built. The destructor stops the thread before the members are
 * destroyed.
 */
#include "outputs/MIDIDestinations.h"

#include <utility>

namespace varnello {

MIDIDestinations::MIDIDestinations(MIDIDestinationKeeper::PatchbayFactory makePatchbay)
    : thread_(std::make_unique<ThreadExecutor>("MIDIDestination")),
      keeper_(std::move(makePatchbay), *thread_) {}

MIDIDestinations::MIDIDestinations(MIDIDestinationKeeper::PatchbayFactory makePatchbay,
                                   Executor& context)
    : keeper_(std::move(makePatchbay), context) {}

MIDIDestinations::~MIDIDestinations() {
    if (thread_) {
        thread_->stop();
    }
}

} // namespace varnello
