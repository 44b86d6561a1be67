#pragma once

#include "outputs/DatagramNetwork.h"
#include "outputs/OSCBackupDestination.h"
#include "outputs/OSCBackupLink.h"
#include "outputs/OSCBackupStatus.h"
#include "outputs/OSCBackupTiming.h"
#include "support/Executor.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace varnello {

// Every OSC cue's datagram, once more to each backup destination, in their
// order, back to back: one sendto each on a socket kept open. Each backup's
// host is looked up on a thread of its own (OSCBackupLink), so that no lookup,
// however long, holds the sending context; a backup with no address yet is
// skipped for that cue. Backups only ever follow: what they do is reported
// through their state and counts, never to the sender of the cue.
//
// Contexts: built, given its destinations and destroyed on one thread (the
// main thread); send belongs to the context named by sendOn (the server queue;
// before sendOn, to whichever single thread calls it); statuses to any thread.
// The state handler runs on a lookup thread or the sending context, one call at
// a time per backup, and must be quick and leave the sender alone.
class OSCBackupSender {
public:
    using StateHandler = OSCBackupLink::StateHandler;

    explicit OSCBackupSender(std::shared_ptr<DatagramNetwork> network, OSCBackupTiming timing = {});
    // Stops every lookup without waiting for the system's resolver. The sending
    // context must no longer send.
    ~OSCBackupSender();

    OSCBackupSender(const OSCBackupSender&) = delete;
    OSCBackupSender& operator=(const OSCBackupSender&) = delete;

    void sendOn(Executor& context) noexcept;

    // Told each change of a backup's state, once. Set before the first
    // setDestinations.
    StateHandler onStateChange;

    // The backups from now on, in this order; a repeated destination is left out.
    // One that stays keeps its address, socket, state and counts; one that goes
    // stops its lookups; a new one starts them.
    void setDestinations(std::span<const OSCBackupDestination> destinations);

    // The same bytes to each backup, in order. Never waits, never throws.
    void send(std::span<const std::uint8_t> datagram) noexcept;

    // In the order of the destinations.
    std::vector<OSCBackupStatus> statuses() const;

private:
    using Links = std::vector<std::shared_ptr<OSCBackupLink>>;

    void assertOnOwner() const noexcept;

    const std::shared_ptr<DatagramNetwork> network_;
    const OSCBackupTiming timing_;
    const std::thread::id owner_;
    Executor* sendingContext_ = nullptr;

    // Set by the owner, read by the sending context when the generation moved.
    mutable std::mutex linksMutex_;
    std::shared_ptr<const Links> links_;
    std::atomic<std::uint64_t> linksGeneration_{0};

    // The sending context's copy.
    std::shared_ptr<const Links> sendingLinks_;
    std::uint64_t sendingGeneration_ = 0;
};

} // namespace varnello
