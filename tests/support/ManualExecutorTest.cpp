/*
 * Pins down the behaviour of the manual executor that other tests rely on. Nothing runs until
 * runDue or advance is called, delayed work runs once virtual time reaches its deadline, and
 * cancelled work is dropped at once.
 */
#include "support/ManualExecutor.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace varnello {
namespace {

using namespace std::chrono_literals;

TEST(ManualExecutor, RunsPostedWorkInOrderOnlyWhenAsked) {
    ManualExecutor executor;
    std::string trace;
    executor.post([&] {
        trace += 'a';
        executor.post([&] { trace += 'c'; });
    });
    executor.post([&] { trace += 'b'; });
    EXPECT_EQ(trace, "");
    // runDue also runs work posted while it is running, so the count is 3 and 'c' comes after 'b'.
    EXPECT_EQ(executor.runDue(), 3u);
    EXPECT_EQ(trace, "abc");
}

TEST(ManualExecutor, DelayedWorkRunsWhenTimeReachesIt) {
    ManualExecutor executor;
    std::string trace;
    executor.postAfter(10s, [&] { trace += "late"; });
    executor.postAfter(5s, [&] { trace += "early,"; });
    // 4999ms leaves the 5s job one millisecond short; the next 1ms reaches it exactly, and 5s more
    // reaches 10s.
    executor.advance(4999ms);
    EXPECT_EQ(trace, "");
    executor.advance(1ms);
    EXPECT_EQ(trace, "early,");
    executor.advance(5s);
    EXPECT_EQ(trace, "early,late");
    EXPECT_EQ(executor.now(), 10s);
    EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST(ManualExecutor, CancelledWorkNeverRunsAndIsReleasedAtOnce) {
    ManualExecutor executor;
    std::string trace;
    auto held = std::make_shared<int>(0);
    const auto cancelled = executor.postAfter(5s, [&trace, held] { trace += "cancelled,"; });
    const auto ran = executor.postAfter(1s, [&] { trace += "ran,"; });
    executor.postAfter(10s, [&] { trace += "late"; });
    executor.advance(1s);
    executor.cancel(cancelled);
    // Only `held` itself still owns the int, so cancelling destroyed the captured closure.
    // Cancelling work that already ran, or was already cancelled, does nothing.
    EXPECT_EQ(held.use_count(), 1) << "the work is gone";
    EXPECT_EQ(executor.pendingCount(), 1u);
    executor.cancel(ran); // has run: nothing to do
    executor.cancel(cancelled);
    executor.advance(10s);
    EXPECT_EQ(trace, "ran,late");
}

TEST(ManualExecutor, IsCurrentOnlyOnItsOwnThread) {
    ManualExecutor executor;
    EXPECT_TRUE(executor.isCurrent());
    bool elsewhere = true;
    std::thread([&] {
        elsewhere = executor.isCurrent();
        // Posting from another thread is allowed, and that work runs on the next runDue.
        executor.post([] {});
    }).join();
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(executor.runDue(), 1u);
}

} // namespace
} // namespace varnello
