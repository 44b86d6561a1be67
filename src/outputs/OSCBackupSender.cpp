/*
 * Keeps one OSCBackupLink per distinct destination, in an immutable list that is swapped whole
 * under linksMutex_. The owner thread replaces the list. The sending context keeps its own copy
 * and takes it again only when the atomic generation moves, so send usually takes no lock. Links
 * for unchanged destinations carry over with their sockets and counts. Dropped ones are stopped
 * only after the new list is published.
 */
#include "outputs/OSCBackupSender.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace varnello {

OSCBackupSender::OSCBackupSender(std::shared_ptr<DatagramNetwork> network, OSCBackupTiming timing)
    : network_(std::move(network)), timing_(timing), owner_(std::this_thread::get_id()),
      links_(std::make_shared<const Links>()) {
    // The network is required: every link built later is given it.
    assert(network_);
}

OSCBackupSender::~OSCBackupSender() {
    assertOnOwner();
    // The lock is held while stopping, and each stop may join a lookup thread.
    std::lock_guard lock(linksMutex_);
    for (const auto& link : *links_) {
        link->stop();
    }
}

void OSCBackupSender::sendOn(Executor& context) noexcept {
    assertOnOwner();
    // Only send's assertion reads this.
    sendingContext_ = &context;
}

void OSCBackupSender::setDestinations(std::span<const OSCBackupDestination> destinations) {
    assertOnOwner();
    std::shared_ptr<const Links> before;
    {
        std::lock_guard lock(linksMutex_);
        before = links_;
    }
    auto after = std::make_shared<Links>();
    for (const OSCBackupDestination& destination : destinations) {
        const auto isFor = [&destination](const auto& link) {
            return link->destination() == destination;
        };
        // A repeated destination keeps only its first entry.
        if (std::any_of(after->begin(), after->end(), isFor)) {
            continue;
        }
        // Reused links keep their state: changing [A, B] to [B, C] keeps B's link, builds one for
        // C, and stops A's.
        const auto kept = std::find_if(before->begin(), before->end(), isFor);
        after->push_back(
            kept != before->end()
                ? *kept
                : std::make_shared<OSCBackupLink>(destination, network_, onStateChange, timing_));
    }
    {
        std::lock_guard lock(linksMutex_);
        links_ = after;
        // The release pairs with send's acquire, so a send that sees the new generation also sees
        // the new list.
        linksGeneration_.fetch_add(1, std::memory_order_release);
    }
    // After the new list is out: a cue that took the old one a moment ago may
    // still reach a backup that goes, but none misses one that stays.
    for (const auto& link : *before) {
        if (std::find(after->begin(), after->end(), link) == after->end()) {
            link->stop();
        }
    }
}

void OSCBackupSender::send(std::span<const std::uint8_t> datagram) noexcept {
    // Checked only when a sending context was given through sendOn.
    assert(sendingContext_ == nullptr || sendingContext_->isCurrent());
    // The fast path compares generations without locking; only a changed generation costs the
    // mutex.
    if (const auto generation = linksGeneration_.load(std::memory_order_acquire);
        generation != sendingGeneration_) {
        std::lock_guard lock(linksMutex_);
        sendingLinks_ = links_;
        sendingGeneration_ = generation;
    }
    // The copy stays empty until a generation differing from the cached one is seen.
    if (!sendingLinks_) {
        return;
    }
    for (const auto& link : *sendingLinks_) {
        // Each link decides for itself whether to send or skip.
        link->send(datagram);
    }
}

std::vector<OSCBackupStatus> OSCBackupSender::statuses() const {
    std::shared_ptr<const Links> links;
    {
        std::lock_guard lock(linksMutex_);
        // Only the list pointer is copied under the lock; the status calls below take each link's
        // own lock instead.
        links = links_;
    }
    std::vector<OSCBackupStatus> statuses;
    statuses.reserve(links->size());
    for (const auto& link : *links) {
        statuses.push_back(link->status());
    }
    return statuses;
}

void OSCBackupSender::assertOnOwner() const noexcept {
    // Checked in debug builds only, since assert compiles away under NDEBUG.
    assert(std::this_thread::get_id() == owner_);
}

} // namespace varnello
