/*
 * Hands one job at a time from the owning thread to a helper thread through a mutex-guarded state:
 * idle, handedOver, running, done, then idle again once awaited; stopping ends the loop. run moves
 * the state to handedOver and returns a Running handle, and the handle's finish or destructor
 * awaits done. Jobs run without the lock, so the owner can do its own part meanwhile.
 */
#include "support/HelperThread.h"

#include <cassert>
#include <utility>

namespace varnello {

HelperThread::Running::Running(Running&& other) noexcept
    : helper_(std::exchange(other.helper_, nullptr)) {}

HelperThread::Running::~Running() {
    if (helper_ != nullptr) {
        helper_->await();
    }
}

void HelperThread::Running::finish() {
    assert(helper_ != nullptr);
    // Cleared first, so the destructor does not wait a second time and finish cannot be called
    // twice.
    HelperThread* helper = std::exchange(helper_, nullptr);
    helper->await();
    if (auto failure = std::exchange(helper->failure_, nullptr)) {
        std::rethrow_exception(failure);
    }
}

// The thread is started last, once everything it reads is in place.
HelperThread::HelperThread() : thread_([this] { loop(); }) {}

HelperThread::~HelperThread() {
    {
        std::lock_guard lock(mutex_);
        assert(state_ == State::idle && "a job's handle outlived its helper");
        // Only reachable from idle: a job still handed over or running would have no handle left
        // to wait for it.
        state_ = State::stopping;
    }
    changed_.notify_all();
    thread_.join();
}

HelperThread::Running HelperThread::run(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        assert(state_ == State::idle);
        job_ = std::move(job);
        failure_ = nullptr;
        // A fresh failure_ keeps an earlier job's exception from being rethrown for this one.
        state_ = State::handedOver;
    }
    changed_.notify_all();
    return Running(this);
}

void HelperThread::await() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ == State::done; });
    state_ = State::idle;
    // The job's captures are released here on the owner's thread, not on the helper's.
    job_ = nullptr;
}

void HelperThread::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock,
                      [this] { return state_ == State::handedOver || state_ == State::stopping; });
        if (state_ == State::stopping) {
            return;
        }
        state_ = State::running;
        // Unlocked while the job runs, so run, await and the destructor can take the lock
        // meanwhile.
        lock.unlock();
        std::exception_ptr failure;
        try {
            job_();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        // Stored under the lock before done, so await sees the failure once it sees done.
        failure_ = failure;
        state_ = State::done;
        changed_.notify_all();
    }
}

} // namespace varnello
