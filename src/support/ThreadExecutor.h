#pragma once

#include "support/Executor.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace varnello {

// A thread of its own that runs posted work one item at a time, in the order
// it falls due, from construction until stop. For work that may wait on
// another process (a MIDI server's answer) and so must not hold up the server
// queue or the main thread. post, postAfter, cancel and isCurrent are thread-safe;
// stop and the destructor belong to any thread but this one.
class ThreadExecutor final : public Executor {
public:
    // `name`: the thread's name as tools show it (at most 15 bytes are kept).
    explicit ThreadExecutor(std::string name);
    ~ThreadExecutor() override;

    ThreadExecutor(const ThreadExecutor&) = delete;
    ThreadExecutor& operator=(const ThreadExecutor&) = delete;

    void post(Work work) override;
    TimerId postAfter(std::chrono::milliseconds delay, Work work) override;
    void cancel(TimerId timer) override;
    bool isCurrent() const noexcept override;

    // Lets the item that runs finish, drops the rest, and joins the thread.
    // Work posted afterwards is dropped. Idempotent.
    void stop() noexcept;

private:
    using Clock = std::chrono::steady_clock;

    void run(const std::string& name);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::uint64_t sequence_ = 0;
    // Ordered by due time, then by posting order.
    std::map<std::pair<Clock::time_point, std::uint64_t>, Work> queue_;
    std::thread thread_;
};

} // namespace varnello
