/*
 * Runs posted work on one dedicated thread, in due-time order. post and postAfter insert into a
 * map keyed by due time and sequence number under the mutex, then wake the thread. run sleeps
 * until the earliest item is due and runs it with the lock released. cancel finds an item by its
 * sequence number; stop sets the flag, joins the thread and drops whatever is left.
 */
#include "support/ThreadExecutor.h"

#include <algorithm>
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

Executor::TimerId ThreadExecutor::postAfter(std::chrono::milliseconds delay, Work work) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        // The number is taken even while stopping, so every call returns a distinct TimerId. It
        // also breaks ties between items due at the same instant, which keeps posting order.
        number = sequence_++;
        if (stopping_) {
            return TimerId{number};
        }
        queue_.emplace(std::pair(Clock::now() + delay, number), std::move(work));
    }
    wake_.notify_one();
    return TimerId{number};
}

void ThreadExecutor::cancel(TimerId timer) {
    Work dropped;
    std::lock_guard lock(mutex_);
    // The queue holds the few items of a keeper's work: a look through it is enough.
    const auto item = std::find_if(queue_.begin(), queue_.end(), [timer](const auto& entry) {
        return entry.first.second == static_cast<std::uint64_t>(timer);
    });
    if (item != queue_.end()) {
        // Released after the lock, as its captures may post.
        dropped = std::move(item->second);
        queue_.erase(item);
    }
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
    // Linux keeps at most 15 bytes of a thread name plus the terminator, hence the cut.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = queue_.begin()->first.first;
        if (due > Clock::now()) {
            // A wait that ends early or spuriously loops back and reads the front again, which may
            // now be an earlier item.
            wake_.wait_until(lock, due);
            continue;
        }
        Work work = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        lock.unlock();
        work();
        // Destroyed before the lock is taken again, because its captures may post and need the
        // mutex.
        work = nullptr;
        lock.lock();
    }
}

} // namespace varnello
