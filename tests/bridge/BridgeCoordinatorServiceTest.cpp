// What the service manager hears from the coordinator, and the watchdog that the
// server queue itself feeds.

#include "BridgeCoordinatorTestSupport.h"
#include "bridge/ServerQueueWatchdog.h"
#include "server/AsioServerQueue.h"
#include "support/RecordingServiceNotifier.h"

#include <algorithm>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using testing::CoordinatorFixture;

// Each coordinator gets the current `notifier` as its service notifier. `iPadListener` is the
// first listener the fake transport created.
class ServiceManagerTest : public CoordinatorFixture {
protected:
    // Reads `notifier` when called, so replacing the field before a call gives the new coordinator
    // a fresh recording.
    std::shared_ptr<BridgeCoordinator> makeSupervisedCoordinator() {
        auto supervised = parts();
        supervised.serviceNotifier = notifier;
        return BridgeCoordinator::create(preferences, std::move(supervised));
    }

    std::shared_ptr<testing::FakeTcpListener> iPadListener() const {
        return transport->listeners.at(0);
    }

    std::shared_ptr<RecordingServiceNotifier> notifier =
        std::make_shared<RecordingServiceNotifier>();
};

TEST_F(ServiceManagerTest, EachStateChangeIsToldReadyOnceAndStoppingBeforeTheStop) {
    auto coordinator = makeSupervisedCoordinator();
    coordinator->start();
    main.runDue();
    // Starting alone gives only the starting status; READY=1 waits for the start-up to settle.
    EXPECT_EQ(notifier->texts(), (std::vector<std::string>{"STATUS=Starten…"}));

    iPadListener()->boundPort = 40123;
    iPadListener()->report(TcpListener::State::ready);
    main.runDue();
    // A client count alone is no new state.
    iPadListener()->connect();
    main.runDue();
    ASSERT_EQ(coordinator->connectedClientCount(), 1);
    EXPECT_EQ(notifier->texts(),
              (std::vector<std::string>{"STATUS=Starten…",
                                        "STATUS=Beschikbaar via wifi (TCP 40123)", "READY=1"}));

    // Going to waiting sends the network message; coming back to ready repeats the ready status,
    // but READY=1 is never sent a second time.
    iPadListener()->report(TcpListener::State::waiting, TransportError(101, "Network is down"));
    main.runDue();
    iPadListener()->report(TcpListener::State::ready);
    main.runDue();
    // Finishing within the grace sends STOPPING=1 and then the stopped status, as the final list
    // shows.
    ASSERT_TRUE(coordinator->finishServer(BridgeCoordinator::stopGrace));
    EXPECT_EQ(notifier->texts(),
              (std::vector<std::string>{
                  "STATUS=Starten…", "STATUS=Beschikbaar via wifi (TCP 40123)", "READY=1",
                  "STATUS=Waiting for network: Network is down",
                  "STATUS=Beschikbaar via wifi (TCP 40123)", "STOPPING=1", "STATUS=Stopped"}));
}

// Regression: READY=1 waited for a listener that could not open, so the service
// manager timed out the start and restarted the bridge in a loop.
TEST_F(ServiceManagerTest, AStartUpThatEndsInAnyStateIsToldThenReady) {
    // Start-ups that end somewhere other than ready: creating the listener fails, the listener
    // fails, or the listener waits for the network. Each must still send its status followed by
    // exactly one READY=1.
    const struct {
        const char* name;
        std::function<void(BridgeCoordinator&)> start;
        std::string status;
    } cases[] = {
        {"listener not created",
         [this](BridgeCoordinator& coordinator) {
             coordinator.server();
             transport->failingCreation = 1;
             transport->creationError = TransportError(98, "Address already in use");
             coordinator.start();
         },
         "STATUS=Network error: Address already in use"},
        {"listener failed",
         [this](BridgeCoordinator& coordinator) {
             coordinator.start();
             main.runDue();
             iPadListener()->report(TcpListener::State::failed,
                                    TransportError(13, "Permission denied"));
         },
         "STATUS=Network error: Permission denied"},
        {"listener waiting",
         [this](BridgeCoordinator& coordinator) {
             coordinator.start();
             main.runDue();
             iPadListener()->report(TcpListener::State::waiting,
                                    TransportError(101, "Network is down"));
         },
         "STATUS=Waiting for network: Network is down"},
    };
    // Every case gets a fresh notifier and coordinator. `texts[size - 2]` is the status sent just
    // before READY=1.
    for (const auto& c : cases) {
        notifier = std::make_shared<RecordingServiceNotifier>();
        auto coordinator = makeSupervisedCoordinator();
        c.start(*coordinator);
        main.runDue();
        const auto texts = notifier->texts();
        ASSERT_GE(texts.size(), 2U) << c.name;
        EXPECT_EQ(texts[texts.size() - 2], c.status) << c.name;
        EXPECT_EQ(texts.back(), "READY=1") << c.name;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "READY=1"), 1) << c.name;
        // Each coordinator is finished before the loop goes on, so cases do not share a running
        // server.
        ASSERT_TRUE(coordinator->finishServer(BridgeCoordinator::stopGrace)) << c.name;
    }
}

// A queue stuck in a handler may still use the server: it must not be released.
TEST_F(ServiceManagerTest, AQueueThatCannotFinishKeepsTheServer) {
    auto coordinator = makeSupervisedCoordinator();
    coordinator->start();
    main.runDue();
    BridgeServer* server = &coordinator->server();
    // The fake queue now refuses to end, as if stuck in a handler. `finishServer` must then report
    // failure and keep the same server object alive.
    serverQueue->ends = false;
    EXPECT_FALSE(coordinator->finishServer(BridgeCoordinator::stopGrace));
    EXPECT_EQ(&coordinator->server(), server);
    serverQueue->ends = true;
    EXPECT_TRUE(coordinator->finishServer(BridgeCoordinator::stopGrace));
    // Two stops counted: the failed attempt and the successful one.
    EXPECT_EQ(serverQueueStops, 2);
}

// The interval is half the timeout, rounded down to whole milliseconds and never below 1 ms: 3 ms
// gives 1.5 ms, which becomes 1 ms, and 1 µs and 0 both give 1 ms.
TEST(ServerQueueWatchdogTest, IntervalIsHalfTheTimeoutAndAtLeastAMillisecond) {
    const struct {
        std::chrono::microseconds timeout;
        std::chrono::milliseconds interval;
    } cases[] = {
        {90s, 45s}, {1s, 500ms}, {3ms, 1ms}, {2ms, 1ms}, {1ms, 1ms}, {1us, 1ms}, {0us, 1ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServerQueueWatchdog::intervalFor(c.timeout), c.interval) << c.timeout.count();
    }
}

// No notifier, or a notifier without a watchdog timeout, gives no watchdog and no notification.
TEST(ServerQueueWatchdogTest, NothingRunsWhenTheServiceManagerDoesNotWatch) {
    AsioServerQueue queue;
    EXPECT_EQ(ServerQueueWatchdog::start(queue.context(), nullptr), nullptr);
    auto unwatched = std::make_shared<RecordingServiceNotifier>(std::nullopt);
    EXPECT_EQ(ServerQueueWatchdog::start(queue.context(), unwatched), nullptr);
    EXPECT_TRUE(queue.stop(5s));
    EXPECT_TRUE(unwatched->texts().empty());
}

// Posts a task and blocks until it runs, which returns the queue thread's id. It also acts as a
// barrier: work posted earlier has already run.
std::thread::id queueThread(AsioServerQueue& queue) {
    std::promise<std::thread::id> id;
    queue.post([&id] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

TEST(ServerQueueWatchdogTest, TheQueueItselfCallsAtHalfTheTimeout) {
    AsioServerQueue queue;
    const auto thread = queueThread(queue);
    // Every 20 ms: about 25 calls in half a second.
    auto notifier = std::make_shared<RecordingServiceNotifier>(40ms);
    auto watchdog = ServerQueueWatchdog::start(queue.context(), notifier);
    ASSERT_NE(watchdog, nullptr);
    std::this_thread::sleep_for(500ms);
    watchdog->stop();
    EXPECT_TRUE(queue.stop(5s));

    const auto calls = notifier->notifications();
    EXPECT_GE(calls.size(), 5u);
    EXPECT_LE(calls.size(), 40u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.text, "WATCHDOG=1");
        // Each call must come from the queue thread itself, so a blocked queue also stops the
        // notifications.
        EXPECT_EQ(call.thread, thread);
    }
}

TEST(ServerQueueWatchdogTest, AStoppedWatchdogLetsTheQueueFinishAtOnce) {
    AsioServerQueue queue;
    // The next call would be an hour away and hold the queue for the whole grace.
    auto notifier = std::make_shared<RecordingServiceNotifier>(2h);
    auto watchdog = ServerQueueWatchdog::start(queue.context(), notifier);
    ASSERT_NE(watchdog, nullptr);
    queueThread(queue);
    EXPECT_EQ(notifier->texts(), (std::vector<std::string>{"WATCHDOG=1"}));
    watchdog->stop();
    const auto started = std::chrono::steady_clock::now();
    // Without `stop`, the pending one-hour timer would keep the queue busy. The stop must return
    // far inside the 60 s grace, and the test requires under 30 s.
    EXPECT_TRUE(queue.stop(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

} // namespace
} // namespace varnello
