#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace varnello {

// A second thread for a caller that splits one piece of work in two: it hands one
// part over, does the other itself, then waits for the handed part. One job at a
// time. The thread starts with the object (std::system_error when it cannot) and is
// stopped and joined when the object goes, whatever happened before.
//
// Owned and called by one thread at a time; the jobs run on the helper's own thread.
class HelperThread {
public:
    // A job handed over: finish() waits for it and rethrows what it threw. A job
    // still running when its handle goes is waited for then, its failure dropped,
    // so that nothing it uses can go before it is done.
    class Running {
    public:
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        Running(Running&& other) noexcept;
        Running& operator=(Running&&) = delete;
        ~Running();

        void finish();

    private:
        friend class HelperThread;
        explicit Running(HelperThread* helper) noexcept : helper_(helper) {}

        HelperThread* helper_;
    };

    HelperThread();
    ~HelperThread();

    HelperThread(const HelperThread&) = delete;
    HelperThread& operator=(const HelperThread&) = delete;

    // Starts `job` on the helper thread; the last one must be finished.
    [[nodiscard]] Running run(std::function<void()> job);

private:
    enum class State { idle, handedOver, running, done, stopping };

    void loop();
    void await();

    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::idle;
    std::function<void()> job_;
    std::exception_ptr failure_;
    std::thread thread_;
};

} // namespace varnello
