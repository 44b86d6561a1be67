#pragma once

#include "outputs/MIDIDestinationStatus.h"
#include "outputs/MIDIPatchbay.h"
#include "support/Executor.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnello {

// Keeps the bridge's MIDI port connected to the destinations named in the
// preferences: it connects each one that exists when it is named, when the
// bridge's port was (re)opened, and whenever the destination appears again,
// and says where each one stands. It never connects the port to anything not
// named nor to its own client, and removes only connections it made, when
// their name is no longer named. A destination that refuses the connection is
// tried again only when it appears again (or the bridge's port is new).
//
// The patchbay is open while the bridge's port is there: opened when the port
// is (again), closed when it is lost, and tried again about once a second
// when it cannot open or is lost by itself. Its client must never outlive the
// MIDI server beside the bridge's lost one: JACK's library shares one view of
// the server among a process's clients, and renews it only once all of them
// were closed, so a client left open would leave the reopened port blind.
//
// Everything runs on `context`, which must be a thread where waiting on the
// MIDI system does no harm (never the server queue) and must outlive the
// keeper; the public methods may be called from any thread. Destroy the keeper
// after `context` has stopped running, or on it.
class MIDIDestinationKeeper {
public:
    // Told on `context` whenever the view changed.
    using ChangeHandler = std::function<void(const MIDIDestinationsView& view)>;
    // The patchbay of the MIDI system of that name (see makeMIDIPatchbay);
    // nothing for a system without one.
    using PatchbayFactory = std::function<std::unique_ptr<MIDIPatchbay>(std::string_view)>;

    static constexpr std::chrono::milliseconds reopenInterval{1000};

    MIDIDestinationKeeper(PatchbayFactory makePatchbay, Executor& context);
    ~MIDIDestinationKeeper();

    MIDIDestinationKeeper(const MIDIDestinationKeeper&) = delete;
    MIDIDestinationKeeper& operator=(const MIDIDestinationKeeper&) = delete;

    // The destinations to keep, in the order they are shown; repeats count once.
    void setNames(std::vector<std::string> names);
    // Told from now on, on `context`; may be replaced at any time. Any thread.
    void setChangeHandler(ChangeHandler onChange);
    // The bridge's port is there (again), on the MIDI system of that name, at
    // this address of the system's.
    void sourceOpened(std::string systemName, std::string address);
    // The bridge's port is gone; its connections went with it. Tell it before
    // the lost port is released (the bridge reopens a second after a loss).
    void sourceLost();

    // The latest view. Any thread.
    MIDIDestinationsView view() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

} // namespace varnello
