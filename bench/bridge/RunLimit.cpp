/*
 * Bounds a run's wall time. A watcher thread waits on changed_ until done_ is set or the limit
 * passes; on expiry it kills the watched pids and exits. The destructor sets done_ under the mutex
 * before notifying, so the wake cannot be missed.
 */
#include "RunLimit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace varnello::bench {

RunLimit::RunLimit(std::chrono::seconds limit)
    : watcher_([this, limit] {
          std::unique_lock lock(mutex_);
          // With a predicate, wait_for returns false only when the limit passed with done_ still
          // false, so spurious wakeups never end the wait early.
          if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
              // The pids are read only at expiry, so watch calls made after construction still
              // count; the -1 defaults are skipped by the check below.
              for (const pid_t pid : {child_.load(), sessionBus_.load()}) {
                  if (pid > 0) {
                      ::kill(pid, SIGKILL);
                  }
              }
              std::fprintf(stderr,
                           "bridge_load_report: the run outlasted its limit of %lld s; "
                           "stopped.\n",
                           static_cast<long long>(limit.count()));
              std::_Exit(3);
          }
      }) {}

RunLimit::~RunLimit() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

} // namespace varnello::bench
