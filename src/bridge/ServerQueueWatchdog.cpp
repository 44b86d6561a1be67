/*
 * Sends the service manager's watchdog signal from the server queue for as long as that queue
 * keeps running handlers. start builds the object only when the notifier reports a time-out, then
 * posts the first tick. Each tick notifies and re-arms the timer, whose handler calls tick again.
 * stop posts the flag and the cancel onto the queue, so stopped_ and the timer are touched only by
 * queue handlers.
 */
#include "bridge/ServerQueueWatchdog.h"

#include <algorithm>
#include <asio/post.hpp>
#include <utility>

namespace varnello {

std::shared_ptr<ServerQueueWatchdog>
ServerQueueWatchdog::start(asio::io_context& queue, std::shared_ptr<ServiceNotifier> notifier) {
    if (!notifier) {
        return nullptr;
    }
    const auto timeout = notifier->watchdogTimeout();
    if (!timeout) {
        return nullptr;
    }
    auto watchdog =
        std::make_shared<ServerQueueWatchdog>(queue, std::move(notifier), intervalFor(*timeout));
    // A weak capture: if the last owner lets go before the queue runs this, no tick happens.
    asio::post(queue, [weak = std::weak_ptr(watchdog)] {
        if (auto self = weak.lock()) {
            self->tick();
        }
    });
    return watchdog;
}

ServerQueueWatchdog::ServerQueueWatchdog(asio::io_context& queue,
                                         std::shared_ptr<ServiceNotifier> notifier,
                                         std::chrono::milliseconds interval)
    : queue_(queue), notifier_(std::move(notifier)), interval_(interval), timer_(queue) {}

std::chrono::milliseconds
ServerQueueWatchdog::intervalFor(std::chrono::microseconds timeout) noexcept {
    // Example: a 30 s time-out gives 15000 ms. A 1 µs time-out halves and truncates to 0 ms, so it
    // is raised to 1 ms.
    return std::max(std::chrono::milliseconds{1},
                    std::chrono::duration_cast<std::chrono::milliseconds>(timeout / 2));
}

void ServerQueueWatchdog::tick() {
    // A wait that completed before stop ran still calls tick, so the flag must be checked here.
    if (stopped_) {
        return;
    }
    notifier_->watchdog();
    timer_.expires_after(interval_);
    timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
        // An error, such as the one a cancellation delivers, or an owner that is gone ends the
        // chain.
        if (auto self = weak.lock(); self && !error) {
            self->tick();
        }
    });
}

void ServerQueueWatchdog::stop() {
    asio::post(queue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            // A wait that already ended has its call queued, which the
            // cancellation no longer reaches.
            self->stopped_ = true;
            self->timer_.cancel();
        }
    });
}

} // namespace varnello
