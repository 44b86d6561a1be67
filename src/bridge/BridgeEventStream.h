#pragma once

#include "bridge/BridgeEvent.h"
#include "support/Executor.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace varnello {

// Carries the bridge's events to whoever watches them on the main thread (the
// monitors on the session bus, the window's recent cues). While nobody does,
// wanted() is false and the producers build nothing.
//
// Events made on the server queue are posted, and delivered on the main thread
// in posting order; at most maximumWaiting of them wait for it at a time, so a
// main thread that falls behind costs the queue nothing: what does not fit is
// dropped, and its number is delivered as EventsLost before the next events that
// do.
//
// Must be owned by a std::shared_ptr (posted work holds it weakly). subscribe,
// unsubscribe and publish belong to the main thread; wanted, post and now may be
// called from any thread.
class BridgeEventStream : public std::enable_shared_from_this<BridgeEventStream> {
public:
    using Handler = std::function<void(const BridgeEvent& event)>;
    enum class Subscription : std::uint64_t {};

    // A moment on both clocks: the steady one for durations, the wall clock for
    // showing it.
    struct Instant {
        std::chrono::steady_clock::time_point steady;
        std::chrono::system_clock::time_point wall;
    };
    using Clock = std::function<Instant()>;

    static constexpr std::size_t maximumWaiting = 4096;

    // `mainThread` must outlive the stream. `clock`: the system's clocks unless a
    // test gives its own.
    explicit BridgeEventStream(Executor& mainThread, Clock clock = systemClock);

    BridgeEventStream(const BridgeEventStream&) = delete;
    BridgeEventStream& operator=(const BridgeEventStream&) = delete;

    // Whether anyone watches. Any thread.
    bool wanted() const noexcept { return subscriberCount_.load(std::memory_order_relaxed) > 0; }
    Instant now() const { return clock_(); }

    // Main thread. A handler may unsubscribe itself, or another, while it runs.
    Subscription subscribe(Handler handler);
    void unsubscribe(Subscription subscription);

    // Main thread: delivered within the call.
    void publish(const BridgeEvent& event);
    // Any thread: delivered later on the main thread, in order, unless too many
    // wait already.
    void post(std::vector<BridgeEvent> events);

    static Instant systemClock();

private:
    void deliver(const BridgeEvent& event);
    void deliverPosted(std::uint64_t lostBefore, const std::vector<BridgeEvent>& events);

    Executor& mainThread_;
    Clock clock_;
    std::atomic<std::size_t> subscriberCount_{0};
    std::atomic<std::size_t> waiting_{0};
    // Dropped since the last post that fitted.
    std::atomic<std::uint64_t> dropped_{0};
    std::uint64_t nextSubscription_ = 0;
    std::map<Subscription, Handler> handlers_;
};

} // namespace varnello
