/*
 * Keeps delayed work in a map keyed by due time and posting sequence, so the earliest item comes
 * first and items due together run in posting order. Time moves only in advance. Work is taken out
 * under the lock and run without it, so running work may post or cancel again.
 */
#include "support/ManualExecutor.h"

#include <algorithm>
#include <cassert>

namespace varnello {

ManualExecutor::ManualExecutor() : owner_(std::this_thread::get_id()) {}

void ManualExecutor::post(Work work) {
    postAfter(std::chrono::milliseconds(0), std::move(work));
}

Executor::TimerId ManualExecutor::postAfter(std::chrono::milliseconds delay, Work work) {
    std::lock_guard lock(mutex_);
    const std::uint64_t sequence = sequence_++;
    // The sequence is unique per item and doubles as its TimerId; post uses delay 0, so it lands
    // due now, behind what was posted before.
    queue_.emplace(std::pair(now_ + delay, sequence), std::move(work));
    return TimerId{sequence};
}

void ManualExecutor::cancel(TimerId timer) {
    assert(isCurrent());
    decltype(queue_)::node_type dropped;
    std::lock_guard lock(mutex_);
    // A linear search, since the map is keyed by due time and the id is only the second part of
    // the key.
    const auto item = std::find_if(queue_.begin(), queue_.end(), [timer](const auto& entry) {
        return entry.first.second == static_cast<std::uint64_t>(timer);
    });
    // dropped is declared before the lock, so it outlives the lock and its work is destroyed only
    // after the lock is released.
    if (item != queue_.end()) {
        // Destroyed once the lock is released: what it holds may post again.
        dropped = queue_.extract(item);
    }
}

bool ManualExecutor::isCurrent() const noexcept {
    return std::this_thread::get_id() == owner_;
}

bool ManualExecutor::runOneDue() {
    Work work;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty() || queue_.begin()->first.first > now_) {
            return false;
        }
        // Erased before it runs, so pendingCount no longer counts an item while it runs and a
        // cancel of its own id finds nothing.
        work = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
    }
    work();
    return true;
}

std::size_t ManualExecutor::runDue() {
    assert(isCurrent());
    std::size_t count = 0;
    while (runOneDue()) {
        ++count;
    }
    return count;
}

std::size_t ManualExecutor::advance(std::chrono::milliseconds by) {
    assert(isCurrent());
    // Anything already due runs before the clock moves.
    std::size_t count = runDue();
    const auto target = now() + by;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || queue_.begin()->first.first > target) {
                now_ = target;
                break;
            }
            // The clock steps to each due time in turn, never backward: at 0 with items due at 500
            // and 1500, advance(1000) sets 500 and runs the first item, then stops at 1000 with
            // the second still pending, returning 1.
            now_ = std::max(now_, queue_.begin()->first.first);
        }
        count += runDue();
    }
    return count + runDue();
}

std::chrono::milliseconds ManualExecutor::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

} // namespace varnello
