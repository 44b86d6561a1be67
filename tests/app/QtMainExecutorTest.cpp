/*
 * Checks QtMainExecutor, which runs work on the thread of the QObject context it is given. The
 * tests check that post runs work later and in order, that postAfter waits at least its delay,
 * that cancel drops work and releases what it captured, and that work whose context is destroyed
 * never runs. The fixture records each item, together with whether it ran where isCurrent is true,
 * behind a mutex because posts may come from other threads. runUntil spins a local event loop
 * until the expected count is reached.
 */
#include "app/QtMainExecutor.h"

#include "QtTestApplication.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace varnello {
namespace {

using namespace std::chrono_literals;

class QtMainExecutorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::qtTestApplication(); }

    // Runs the event loop until `done` holds, for at most five seconds.
    static bool runUntil(const std::function<bool()>& done) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (done()) {
                loop.quit();
            }
        });
        poll.start(1);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        return done();
    }

    void record(const std::string& item) {
        std::lock_guard lock(mutex);
        order.push_back(item);
        onMainThread.push_back(executor.isCurrent());
    }

    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return order;
    }

    QObject context;
    // Declared after context, so the executor is built after it and destroyed before it.
    QtMainExecutor executor{context};
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<bool> onMainThread;
};

TEST_F(QtMainExecutorTest, PostRunsLaterOnTheEventLoopInOrder) {
    executor.post([this] { record("a"); });
    executor.post([this] { record("b"); });
    // Nothing runs inside post itself.
    EXPECT_TRUE(recorded().empty());
    ASSERT_TRUE(runUntil([this] { return recorded().size() == 2; }));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(QtMainExecutorTest, WorkFromAnotherThreadRunsOnTheMainThread) {
    std::atomic<bool> currentThere{true};
    std::thread other([&] {
        // isCurrent must be false when called from another thread.
        currentThere = executor.isCurrent();
        executor.post([this] { record("posted"); });
        executor.postAfter(10ms, [this] { record("delayed"); });
    });
    other.join();
    EXPECT_FALSE(currentThere);
    EXPECT_TRUE(executor.isCurrent());
    ASSERT_TRUE(runUntil([this] { return recorded().size() == 2; }));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"posted", "delayed"}));
    // Both items, posted from the other thread, must have run where isCurrent is true.
    EXPECT_EQ(onMainThread, (std::vector<bool>{true, true}));
}

TEST_F(QtMainExecutorTest, DelayedWorkWaitsForItsTime) {
    const auto posted = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ranAt;
    executor.postAfter(40ms, [this, &ranAt] {
        ranAt = std::chrono::steady_clock::now();
        record("late");
    });
    // The zero-delay item and the plain post must both finish before the 40 ms item.
    executor.postAfter(0ms, [this] { record("due"); });
    executor.post([this] { record("now"); });
    ASSERT_TRUE(runUntil([this] { return recorded().size() == 3; }));
    EXPECT_EQ(recorded().back(), "late");
    EXPECT_GE(ranAt - posted, 40ms);
}

TEST_F(QtMainExecutorTest, CancelledWorkNeverRunsAndIsReleased) {
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    // Cancelled before the timer has started (that waits for the event loop) and
    // after it has.
    const auto early = executor.postAfter(10ms, [this, held] { record("early"); });
    // early is cancelled before the event loop has started its timer.
    executor.cancel(early);
    const auto late = executor.postAfter(30ms, [this, held] { record("late"); });
    // With this reference dropped, only the two closures hold held, so watched expires only once
    // both closures are destroyed.
    held.reset();
    // late is cancelled from within the loop, after its timer has started.
    executor.post([this, late] { executor.cancel(late); });
    executor.postAfter(60ms, [this] { record("kept"); });
    // Waiting for kept at 60 ms also passes the 30 ms mark at which late would have run.
    ASSERT_TRUE(runUntil([this] { return recorded().size() == 1; }));
    EXPECT_EQ(recorded(), std::vector<std::string>{"kept"});
    EXPECT_TRUE(watched.expired());
}

TEST_F(QtMainExecutorTest, WorkForAContextThatIsGoneIsDropped) {
    bool ran = false;
    {
        auto gone = std::make_unique<QObject>();
        // This executor's context is destroyed at the end of the block, before the event loop
        // runs.
        QtMainExecutor shortLived(*gone);
        shortLived.post([&ran] { ran = true; });
        shortLived.postAfter(1ms, [&ran] { ran = true; });
    }
    // The 20 ms item gives the loop time to pass the points where the dropped work would have run.
    executor.postAfter(20ms, [this] { record("after"); });
    ASSERT_TRUE(runUntil([this] { return recorded().size() == 1; }));
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace varnello
