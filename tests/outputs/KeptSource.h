#pragma once

#include "MIDITestSequences.h"
#include "outputs/MIDIBackendChoice.h"
#include "outputs/MIDIDestinationKeeper.h"
#include "outputs/VirtualMIDISource.h"
#include "support/MillisecondsUntil.h"
#include "support/ThreadExecutor.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnello::test {

// The bridge's MIDI source on a real MIDI system, with a keeper of its named
// destinations on a thread of its own, told of the source's port at once, and
// on request a thread that reopens the source and tells the keeper, as the
// bridge does.
struct KeptSource {
    using Clock = std::chrono::steady_clock;

    KeptSource(MIDIBackendChoice choice, std::uint32_t uniqueID, std::vector<std::string> names)
        : source(makeMIDISystem(choice), uniqueID), keeper(makeMIDIPatchbay, thread) {
        keeper.setNames(std::move(names));
        keeper.sourceOpened(std::string(source.systemName()), source.endpointAddress());
    }
    // The contexts end first, so that nothing of theirs runs while it goes.
    ~KeptSource() {
        source.stopReopening();
        queue.stop();
        thread.stop();
    }

    // From now on a lost client is reopened on `queue`, and the keeper told of
    // each loss and each new port, as the bridge tells it.
    void reopenOnQueue() {
        reopening = true;
        source.reopenOn(queue, queue,
                        [this, wasConnected = source.state() == MIDIConnectionState::connected](
                            const MIDIOutputStatus& status) mutable {
                            const bool connected = status.state == MIDIConnectionState::connected;
                            if (connected != wasConnected) {
                                if (connected) {
                                    keeper.sourceOpened(status.systemName,
                                                        source.endpointAddress());
                                } else {
                                    keeper.sourceLost();
                                }
                            }
                            wasConnected = connected;
                        });
    }

    // Sends a note on the source's own context; false when it was refused.
    bool sendNote() {
        const auto send = [this] {
            try {
                source.send(test::concatenated(test::noteOn()));
                return true;
            } catch (const std::exception&) {
                return false;
            }
        };
        if (!reopening) {
            return send();
        }
        auto done = std::make_shared<std::promise<bool>>();
        auto sent = done->get_future();
        queue.post([send, done] { done->set_value(send()); });
        return sent.wait_for(std::chrono::seconds(5)) == std::future_status::ready && sent.get();
    }

    KeptSource(const KeptSource&) = delete;
    KeptSource& operator=(const KeptSource&) = delete;

    // The state of the named destination once `accept` holds for it; the last
    // one seen when `limit` passed first.
    MIDIDestinationStatus
    awaitDestination(const std::string& name,
                     const std::function<bool(const MIDIDestinationStatus&)>& accept,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        const auto deadline = Clock::now() + limit;
        MIDIDestinationStatus last{name, MIDIDestinationState::notPresent, {}, {}};
        for (;;) {
            for (const auto& destination : keeper.view().destinations) {
                if (destination.name == name) {
                    last = destination;
                }
            }
            if (accept(last) || Clock::now() >= deadline) {
                return last;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    MIDIDestinationState
    awaitState(const std::string& name, MIDIDestinationState state,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        return awaitDestination(
                   name, [state](const MIDIDestinationStatus& s) { return s.state == state; },
                   limit)
            .state;
    }

    VirtualMIDISource source;
    ThreadExecutor queue{"MIDISourceTest"};
    bool reopening = false;
    ThreadExecutor thread{"MIDIDestTest"};
    MIDIDestinationKeeper keeper;
};

} // namespace varnello::test
