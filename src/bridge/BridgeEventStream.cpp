/*
 * Carries bridge events to handlers on the main thread: publish delivers within the call, while
 * post, from any thread, counts a batch against maximumWaiting and queues one main-thread task for
 * it, dropping a batch whole when it would not fit. Each delivery walks a list of the subscription
 * ids taken beforehand and looks each one up again, so handlers may subscribe or unsubscribe while
 * it runs. Posted tasks hold the stream weakly and deliver nothing once it is gone.
 */
#include "bridge/BridgeEventStream.h"

#include <cassert>
#include <utility>

namespace varnello {

BridgeEventStream::BridgeEventStream(Executor& mainThread, Clock clock)
    : mainThread_(mainThread), clock_(std::move(clock)) {}

BridgeEventStream::Instant BridgeEventStream::systemClock() {
    return Instant{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
}

BridgeEventStream::Subscription BridgeEventStream::subscribe(Handler handler) {
    assert(mainThread_.isCurrent());
    // Pre-increment, so the first subscription is 1, and the ids grow with each call.
    const auto subscription = Subscription{++nextSubscription_};
    handlers_.emplace(subscription, std::move(handler));
    // Mirrors the map's size for wanted(), which may read it from any thread.
    subscriberCount_.store(handlers_.size(), std::memory_order_relaxed);
    return subscription;
}

void BridgeEventStream::unsubscribe(Subscription subscription) {
    assert(mainThread_.isCurrent());
    handlers_.erase(subscription);
    subscriberCount_.store(handlers_.size(), std::memory_order_relaxed);
}

void BridgeEventStream::publish(const BridgeEvent& event) {
    assert(mainThread_.isCurrent());
    deliver(event);
}

void BridgeEventStream::post(std::vector<BridgeEvent> events) {
    if (events.empty()) {
        return;
    }
    const std::size_t count = events.size();
    // Reserves room first and undoes it on overflow: with 4090 waiting, a batch of 10 makes 4100 >
    // 4096, so all 10 are dropped and counted.
    if (waiting_.fetch_add(count, std::memory_order_relaxed) + count > maximumWaiting) {
        waiting_.fetch_sub(count, std::memory_order_relaxed);
        dropped_.fetch_add(count, std::memory_order_relaxed);
        return;
    }
    // Takes the drop count for this batch, so that its EventsLost is delivered before the batch's
    // events.
    const std::uint64_t lostBefore = dropped_.exchange(0, std::memory_order_relaxed);
    mainThread_.post([weak = weak_from_this(), lostBefore, events = std::move(events)] {
        if (auto self = weak.lock()) {
            self->deliverPosted(lostBefore, events);
        }
    });
}

void BridgeEventStream::deliverPosted(std::uint64_t lostBefore,
                                      const std::vector<BridgeEvent>& events) {
    // Frees the room that post reserved for this batch.
    waiting_.fetch_sub(events.size(), std::memory_order_relaxed);
    if (lostBefore > 0) {
        // Stamped with the time of the batch's first event.
        deliver(BridgeEvent{events.front().time, EventsLost{lostBefore}});
    }
    for (const BridgeEvent& event : events) {
        deliver(event);
    }
}

void BridgeEventStream::deliver(const BridgeEvent& event) {
    // A handler may change the subscriptions: each one still present is called.
    std::vector<Subscription> subscriptions;
    subscriptions.reserve(handlers_.size());
    for (const auto& [subscription, handler] : handlers_) {
        subscriptions.push_back(subscription);
    }
    for (const Subscription subscription : subscriptions) {
        const auto found = handlers_.find(subscription);
        if (found != handlers_.end()) {
            // A copy: the handler may unsubscribe itself.
            const Handler handler = found->second;
            handler(event);
        }
    }
}

} // namespace varnello
