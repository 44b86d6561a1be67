#pragma once

#include "outputs/MIDIOutputStatus.h"
#include "outputs/MIDISystem.h"
#include "support/Executor.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace varnello {

// The bridge's MIDI output: one virtual source named "Varnello Bridge" that
// other MIDI programs can read. When no MIDI system can be opened at the start,
// or the system lets go of the source later (the JACK server went away, the
// sequencer client broke), every send is refused and, once reopenOn has named
// its contexts, the client is opened again about once a second with the same
// names and properties. Each attempt runs on the opening context, so the queue
// that sends is never held up by it; only putting the new client into service
// runs on the queue. Nothing sent meanwhile is kept: a cue that could not
// sound on time never sounds late.
//
// Created on one thread, which may use it alone until reopenOn. From then on
// post, confirm, send, status and the accessors belong to the queue, the
// attempts to the opening context, and the main thread only calls
// stopReopening and, after both contexts have stopped running, the destructor.
// The MIDI system is used by one context at a time: by the queue while the
// source is connected, by the opening context while it is not.
class VirtualMIDISource {
public:
    // Told on the queue each time the status changes.
    using StatusHandler = std::function<void(const MIDIOutputStatus& status)>;
    // Told each time a client and its source have been opened, before the
    // source goes back into service, on the context that opened them (the
    // creating thread for the first, the opening context after that): the
    // moment to connect the new port to what it should play into.
    using OpenedHandler = std::function<void(MIDISystem& system, MIDIEndpointRef endpoint)>;

    // A sequence on its way: passed to confirm.
    struct Delivery {
        MIDITicket ticket = 0;
        std::uint64_t generation = 0;
    };

    static constexpr std::chrono::milliseconds reopenInterval{1000};

    // Opens the client and publishes the source, once, now. Never throws: when
    // that fails the source is notOpened, its status says why, and sends are
    // refused until an attempt after reopenOn succeeds. A failed opening leaves
    // nothing registered with the MIDI system.
    VirtualMIDISource(std::unique_ptr<MIDISystem> system, std::uint32_t uniqueID,
                      OpenedHandler onOpened = {});
    ~VirtualMIDISource();

    VirtualMIDISource(const VirtualMIDISource&) = delete;
    VirtualMIDISource& operator=(const VirtualMIDISource&) = delete;

    // Main thread, once: from now on the source belongs to `queue`, and
    // `opener` makes the attempts. Both must outlive the source or the call to
    // stopReopening; they may be the same.
    void reopenOn(Executor& queue, Executor& opener, StatusHandler onChange);
    // Main thread: nothing of the source is posted to its contexts any more.
    void stopReopening() noexcept;

    // Hands the whole sequence to the MIDI system as one packet. Throws
    // TessaroBridgeWireError for a sequence that is not whole channel voice
    // messages (nothing is emitted), or VirtualMIDISourceError ("Send MIDI"),
    // also while the output is not connected.
    Delivery post(std::span<const std::uint8_t> bytes);
    // Returns once the MIDI system has taken the sequence (ALSA: at once; JACK:
    // when a process cycle wrote it into the port buffer, within a short
    // bound). Throws VirtualMIDISourceError ("Send MIDI") when it did not: the
    // sequence is then dropped and never plays.
    void confirm(const Delivery& delivery);
    // post, then confirm.
    void send(std::span<const std::uint8_t> bytes);

    const MIDIOutputStatus& status() const noexcept;
    MIDIConnectionState state() const noexcept { return status().state; }
    // The MIDI system that carries the source, or the one tried last ("alsa", "jack").
    std::string_view systemName() const noexcept { return status().systemName; }
    // 0 while not connected.
    MIDIClientRef client() const noexcept;
    MIDIEndpointRef endpoint() const noexcept;
    // How other programs of the MIDI system address the source (ALSA "128:0",
    // JACK "Varnello Bridge:Varnello Bridge"): what named destinations are
    // connected from. Empty while the output is released. Same context as send.
    std::string endpointAddress() const;

private:
    struct Output;
    struct Shared;

    std::shared_ptr<Shared> shared_;
};

} // namespace varnello
