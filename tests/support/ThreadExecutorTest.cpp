/*
 * Exercises the executor through a Record that work items append to under a mutex, with awaitCount
 * letting the test thread wait up to five seconds for a given number of entries. The tests cover
 * the order in which immediate, timed and self-posted work runs, cancelling timers before and
 * after they run, and stopping with work still pending, using shared_ptr captures to see when
 * dropped work lets go of what it holds.
 */
#include "support/ThreadExecutor.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <vector>

namespace varnello {
namespace {

using namespace std::chrono_literals;

// What ran, in order, with a way to wait for a number of items.
struct Record {
    void add(int item) {
        std::lock_guard lock(mutex);
        items.push_back(item);
        // Wakes every waiter so each can recheck its own count.
        changed.notify_all();
    }
    // Returns a copy once count items exist, or whatever is there after five seconds, so a hang
    // becomes a failed comparison rather than a stuck test.
    std::vector<int> awaitCount(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 5s, [&] { return items.size() >= count; });
        return items;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> items;
};

TEST(ThreadExecutorTest, RunsWorkOnItsThreadInTheOrderItFallsDue) {
    ThreadExecutor executor("test-executor");
    Record record;
    // Starts true and is ANDed on each run, so a single run off the executor's thread leaves it
    // false.
    std::atomic<bool> onItsThread{true};
    executor.postAfter(60ms, [&] { record.add(3); });
    executor.postAfter(30ms, [&] { record.add(2); });
    executor.post([&] {
        onItsThread = onItsThread && executor.isCurrent();
        record.add(1);
    });
    executor.post([&] {
        // Posted from the thread itself, after what waits already.
        executor.post([&] { record.add(5); });
        record.add(4);
    });
    // The two posts run first (1, then 4), the post made from inside the second comes after them
    // (5), and the timers follow by due time, 30ms (2) before 60ms (3), though they were posted
    // the other way round.
    EXPECT_EQ(record.awaitCount(5), (std::vector<int>{1, 4, 5, 2, 3}));
    EXPECT_TRUE(onItsThread);
    // The test's own thread is not the executor's.
    EXPECT_FALSE(executor.isCurrent());
}

TEST(ThreadExecutorTest, ACancelledTimerNeverRunsAndReleasesWhatItHeld) {
    ThreadExecutor executor("test-executor");
    Record record;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    // After the reset below, the lambda's copy of held is the only owner, so watched expires only
    // once the executor destroys that work.
    const auto cancelled = executor.postAfter(50ms, [&, held] { record.add(1); });
    held.reset();
    executor.postAfter(100ms, [&] { record.add(2); });
    // Cancelling before the timer is due must stop it from running and destroy the stored work at
    // once, which the next line checks.
    executor.cancel(cancelled);
    EXPECT_TRUE(watched.expired()) << "the cancelled work still holds its captures";
    // The 100ms timer falls due after the cancelled 50ms one would have, so seeing only item 2
    // shows the cancelled one never ran.
    EXPECT_EQ(record.awaitCount(1), (std::vector<int>{2}));
    // A timer that ran already is left alone.
    const auto ran = executor.postAfter(0ms, [&] { record.add(3); });
    EXPECT_EQ(record.awaitCount(2), (std::vector<int>{2, 3}));
    // Cancelling a handle whose work already ran leaves later work alone, as item 4 still runs.
    executor.cancel(ran);
    executor.post([&] { record.add(4); });
    EXPECT_EQ(record.awaitCount(3), (std::vector<int>{2, 3, 4}));
}

TEST(ThreadExecutorTest, StopDropsWhatIsNotDueAndWhatComesAfter) {
    Record record;
    std::atomic<int> destroyed{0};
    struct CountsItsEnd {
        explicit CountsItsEnd(std::atomic<int>& counter) : count(counter) {}
        ~CountsItsEnd() { ++count; }
        std::atomic<int>& count;
    };
    {
        ThreadExecutor executor("test-executor");
        executor.post([&] { record.add(1); });
        ASSERT_EQ(record.awaitCount(1).size(), 1U);
        auto later = std::make_shared<CountsItsEnd>(destroyed);
        // Ten seconds out, so it is still pending when stop is called.
        executor.postAfter(10s, [&record, later] { record.add(2); });
        later.reset();
        executor.stop();
        // The pending work held the last reference, so a count of one means stop destroyed it.
        EXPECT_EQ(destroyed, 1) << "dropped work keeps what it holds";
        executor.post([&] { record.add(3); });
        // A second stop is accepted, and the post made between the two stops never runs.
        executor.stop();
    }
    // Gives any wrongly accepted work a moment to show up before the record is read directly under
    // its lock.
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.items, (std::vector<int>{1}));
}

} // namespace
} // namespace varnello
