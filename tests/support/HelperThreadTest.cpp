#include "support/HelperThread.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace varnello {
namespace {

using namespace std::chrono_literals;

std::size_t threadsOfThisProcess() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                      std::filesystem::directory_iterator()));
}

TEST(HelperThread, RunsTheJobBesideItsCaller) {
    HelperThread helper;
    std::promise<void> callerReached;
    std::promise<std::thread::id> ranOn;
    auto running = helper.run([&] {
        // Waits for the caller, which is still going: the job runs beside it.
        const auto reached = callerReached.get_future().wait_for(10s);
        ranOn.set_value(reached == std::future_status::ready ? std::this_thread::get_id()
                                                             : std::thread::id());
    });
    callerReached.set_value();
    running.finish();
    const std::thread::id id = ranOn.get_future().get();
    EXPECT_NE(id, std::thread::id()) << "the job never saw the caller go on";
    EXPECT_NE(id, std::this_thread::get_id());
}

TEST(HelperThread, FinishRethrowsWhatTheJobThrewAndTheHelperServesAgain) {
    HelperThread helper;
    auto failing = helper.run([] { throw std::runtime_error("disk gone"); });
    EXPECT_THROW(failing.finish(), std::runtime_error);
    int ran = 0;
    auto next = helper.run([&] { ++ran; });
    EXPECT_NO_THROW(next.finish());
    EXPECT_EQ(ran, 1);
}

// The caller's own part may fail while the job still runs: the job's handle waits
// for it on the way out, so that nothing the job uses goes before it is done.
TEST(HelperThread, AHandleLeftUnfinishedWaitsForItsJob) {
    HelperThread helper;
    std::atomic<bool> done{false};
    try {
        auto running = helper.run([&] {
            std::this_thread::sleep_for(50ms);
            done = true;
            throw std::runtime_error("dropped: the caller's own failure comes first");
        });
        throw std::logic_error("the caller's part failed");
    } catch (const std::logic_error&) {
        EXPECT_TRUE(done);
    }
    auto next = helper.run([] {});
    next.finish();
}

TEST(HelperThread, ItsThreadIsJoinedWhenItGoes) {
    const std::size_t before = threadsOfThisProcess();
    {
        HelperThread helper;
        EXPECT_EQ(threadsOfThisProcess(), before + 1);
        auto running = helper.run([] {});
        running.finish();
    }
    EXPECT_EQ(threadsOfThisProcess(), before);
}

} // namespace
} // namespace varnello
