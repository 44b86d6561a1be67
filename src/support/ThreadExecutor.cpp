#include "support/ThreadExecutor.h"

#include <cassert>
#include <pthread.h>

namespace varnello {

ThreadExecutor::ThreadExecutor(std::string name)
    : thread_([this, name = std::move(name)] { run(name); }) {}

ThreadExecutor::~ThreadExecutor() {
    stop();
}

void ThreadExecutor::post(Work work) {
    postAfter(std::chrono::milliseconds(0), std::move(work));
}

void ThreadExecutor::postAfter(std::chrono::milliseconds delay, Work work) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        queue_.emplace(std::pair(Clock::now() + delay, sequence_++), std::move(work));
    }
    wake_.notify_one();
}

bool ThreadExecutor::isCurrent() const noexcept {
    return std::this_thread::get_id() == thread_.get_id();
}

void ThreadExecutor::stop() noexcept {
    assert(!isCurrent());
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
    // Dropped outside the lock: a work item's captures may post while they go.
    std::map<std::pair<Clock::time_point, std::uint64_t>, Work> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
}

void ThreadExecutor::run(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = queue_.begin()->first.first;
        if (due > Clock::now()) {
            wake_.wait_until(lock, due);
            continue;
        }
        Work work = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
    }
}

} // namespace varnello
