#include "server/AsioServerQueue.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>
#include <unordered_map>

namespace varnello {

// Shared with the thread, so that a queue destroyed from one of its own
// handlers can let the thread finish and free everything afterwards.
struct AsioServerQueue::Shared {
    asio::io_context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning{
        asio::make_work_guard(context)};
    std::thread thread;
    std::mutex mutex;
    std::condition_variable finished;
    bool idle = false;
    // The timers waiting, by their ids, and once stopping, the end of the
    // grace: a timer that would fire after it never runs, so it is dropped
    // rather than holding the stop for the whole grace (a connection's
    // 30-second time-outs, say). Guarded by the mutex; the timers themselves
    // are touched on the queue only.
    std::unordered_map<TimerId, asio::steady_timer*> timers;
    std::uint64_t nextTimer = 0;
    std::optional<std::chrono::steady_clock::time_point> graceEnd;
};

AsioServerQueue::AsioServerQueue(const char* threadName) : shared_(std::make_shared<Shared>()) {
    shared_->thread = std::thread([shared = shared_, threadName] {
        pthread_setname_np(pthread_self(), threadName);
        shared->context.run();
        {
            std::lock_guard lock(shared->mutex);
            shared->idle = true;
        }
        shared->finished.notify_all();
    });
}

AsioServerQueue::~AsioServerQueue() {
    if (isCurrent()) {
        shared_->context.stop();
        shared_->thread.detach();
        return;
    }
    stop();
}

void AsioServerQueue::post(Work work) {
    asio::post(shared_->context, std::move(work));
}

Executor::TimerId AsioServerQueue::postAfter(std::chrono::milliseconds delay, Work work) {
    auto timer = std::make_shared<asio::steady_timer>(shared_->context, delay);
    TimerId id{};
    {
        std::lock_guard lock(shared_->mutex);
        id = TimerId{shared_->nextTimer++};
        if (shared_->graceEnd && timer->expiry() > *shared_->graceEnd) {
            return id;
        }
        shared_->timers.emplace(id, timer.get());
    }
    timer->async_wait([shared = std::weak_ptr(shared_), timer, id,
                       work = std::move(work)](const std::error_code& error) {
        // A timer cancelled after it expired, with this handler already
        // queued, is no longer listed: its work must not run either.
        bool listed = false;
        if (auto alive = shared.lock()) {
            std::lock_guard lock(alive->mutex);
            listed = alive->timers.erase(id) == 1;
        }
        if (!error && listed) {
            work();
        }
    });
    return id;
}

void AsioServerQueue::cancel(TimerId timer) {
    assert(isCurrent());
    std::lock_guard lock(shared_->mutex);
    if (const auto waiting = shared_->timers.find(timer); waiting != shared_->timers.end()) {
        waiting->second->cancel();
        shared_->timers.erase(waiting);
    }
}

bool AsioServerQueue::isCurrent() const noexcept {
    return shared_->context.get_executor().running_in_this_thread();
}

asio::io_context& AsioServerQueue::context() noexcept {
    return shared_->context;
}

bool AsioServerQueue::stop(std::chrono::milliseconds grace) {
    assert(!isCurrent());
    if (!shared_->thread.joinable()) {
        std::lock_guard lock(shared_->mutex);
        return shared_->idle;
    }
    const auto graceEnd = std::chrono::steady_clock::now() + grace;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->graceEnd = graceEnd;
    }
    // Held weakly: a handler that never runs (the queue is stuck) stays in the
    // context, which the shared state owns.
    asio::post(shared_->context, [weak = std::weak_ptr(shared_), graceEnd] {
        const auto shared = weak.lock();
        if (!shared) {
            return;
        }
        std::lock_guard lock(shared->mutex);
        for (const auto& [id, timer] : shared->timers) {
            if (timer->expiry() > graceEnd) {
                timer->cancel();
            }
        }
    });
    shared_->keepRunning.reset();
    bool ended = false;
    {
        std::unique_lock lock(shared_->mutex);
        shared_->finished.wait_for(lock, grace, [this] { return shared_->idle; });
        shared_->context.stop();
        ended = shared_->finished.wait_for(lock, handlerLimit, [this] { return shared_->idle; });
    }
    if (!ended) {
        // The thread holds its own share of everything it uses.
        shared_->thread.detach();
        return false;
    }
    shared_->thread.join();
    return true;
}

} // namespace varnello
