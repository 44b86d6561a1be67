#pragma once

#include "support/Executor.h"

#include <QObject>
#include <atomic>
#include <cstdint>
#include <memory>

namespace varnello {

// The main thread's executor over Qt's event loop: work is queued to the thread
// of `context` (the application's thread) and runs there in posting order.
// post, postAfter and cancel are thread-safe.
// `context` must outlive every caller; work still queued when it is destroyed
// is dropped. Create it on the main thread.
class QtMainExecutor final : public Executor {
public:
    explicit QtMainExecutor(QObject& context);

    void post(Work work) override;
    TimerId postAfter(std::chrono::milliseconds delay, Work work) override;
    void cancel(TimerId timer) override;
    bool isCurrent() const noexcept override;

private:
    struct Timers;

    QObject* context_;
    QThread* thread_;
    std::atomic<std::uint64_t> nextTimer_{0};
    // Touched on the main thread only, by work posted there.
    std::shared_ptr<Timers> timers_;
};

} // namespace varnello
