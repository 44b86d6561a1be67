#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace varnello {

// Runs work, one item at a time, on one thread: in the program the main thread
// (over Qt's event loop), in tests a ManualExecutor driven step by step.
// post and postAfter are thread-safe; isCurrent tells whether the caller runs
// on the executor's thread.
class Executor {
public:
    using Work = std::function<void()>;
    // Names one item of delayed work, for cancel.
    enum class TimerId : std::uint64_t {};

    virtual ~Executor() = default;

    virtual void post(Work work) = 0;
    virtual TimerId postAfter(std::chrono::milliseconds delay, Work work) = 0;
    // Drops delayed work that has not run yet: it never runs, and what it
    // holds is released (on the executor's next turn at the latest), so that a
    // time-out nobody waits for keeps nothing alive. Work that has run or was
    // dropped already is left alone. Called on the executor's thread.
    virtual void cancel(TimerId timer) = 0;
    virtual bool isCurrent() const noexcept = 0;
};

} // namespace varnello
