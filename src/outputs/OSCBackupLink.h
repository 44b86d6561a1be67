#pragma once

#include "outputs/DatagramNetwork.h"
#include "outputs/OSCBackupDestination.h"
#include "outputs/OSCBackupState.h"
#include "outputs/OSCBackupStatus.h"
#include "outputs/OSCBackupTiming.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>

namespace varnello {

// One backup destination: a thread of its own that looks its host up (at once,
// then every refreshInterval, and soon after a failed send), a socket kept open
// to the address found, and the destination's state and counts. A lookup that
// hangs holds only this thread: a cue is sent to the address known at that
// moment, or skips the backup when none is known.
//
// Contexts: built and stopped on one thread (the main thread); send belongs
// to one sending context (the server queue); status and destination to any
// thread. The state handler runs on the lookup thread or the sending context,
// one call at a time, in the order of the changes.
class OSCBackupLink {
public:
    using StateHandler =
        std::function<void(const OSCBackupDestination& destination, const OSCBackupState& state)>;

    // Starts the lookup thread.
    OSCBackupLink(OSCBackupDestination destination, std::shared_ptr<DatagramNetwork> network,
                  StateHandler onStateChange, OSCBackupTiming timing);
    // Stops it, when stop has not.
    ~OSCBackupLink();

    OSCBackupLink(const OSCBackupLink&) = delete;
    OSCBackupLink& operator=(const OSCBackupLink&) = delete;

    // Ends the lookups and the state reports, without waiting for the system's
    // resolver: a thread waiting between lookups is joined; one inside a lookup
    // is let go, and ends, touching nothing but its own state, when the lookup
    // returns. Idempotent.
    void stop() noexcept;

    // One sendto on the open socket; should it fail, one more, because the error
    // may be an earlier datagram's ICMP report and this cue deserves its own
    // chance. A cue with no address known is skipped. Never waits, never throws.
    void send(std::span<const std::uint8_t> datagram) noexcept;

    OSCBackupStatus status() const;
    const OSCBackupDestination& destination() const noexcept;

private:
    struct Connection;
    struct Shared;

    static void runLookups(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    // The sending context's copy of the connection, taken again when it changed.
    std::shared_ptr<const Connection> connection_;
    std::uint64_t connectionGeneration_ = 0;
};

} // namespace varnello
