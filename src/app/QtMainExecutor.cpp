#include "app/QtMainExecutor.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <unordered_map>
#include <utility>

namespace varnello {

// The timers waiting, by their ids. Shared with the work posted for them, which
// may outlive the executor; the timers themselves are children of the context.
struct QtMainExecutor::Timers {
    std::unordered_map<TimerId, QTimer*> waiting;
};

QtMainExecutor::QtMainExecutor(QObject& context)
    : context_(&context), thread_(context.thread()), timers_(std::make_shared<Timers>()) {}

void QtMainExecutor::post(Work work) {
    QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

Executor::TimerId QtMainExecutor::postAfter(std::chrono::milliseconds delay, Work work) {
    const TimerId id{nextTimer_++};
    // A timer belongs to the thread that starts it, and only the main thread runs
    // an event loop: hop there first.
    post([context = context_, timers = timers_, id, delay, work = std::move(work)]() mutable {
        auto* timer = new QTimer(context);
        timer->setSingleShot(true);
        // As QTimer::singleShot chooses: a coarse timer may fire early.
        timer->setTimerType(delay >= std::chrono::seconds(2) ? Qt::CoarseTimer : Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, context,
                         [timers, id, timer, work = std::move(work)] {
                             timers->waiting.erase(id);
                             timer->deleteLater();
                             work();
                         });
        timers->waiting.emplace(id, timer);
        timer->start(delay);
    });
    return id;
}

void QtMainExecutor::cancel(TimerId timer) {
    // Posted, so that it comes after the hop that starts the timer.
    post([timers = timers_, timer] {
        if (const auto waiting = timers->waiting.find(timer); waiting != timers->waiting.end()) {
            delete waiting->second;
            timers->waiting.erase(waiting);
        }
    });
}

bool QtMainExecutor::isCurrent() const noexcept {
    return QThread::currentThread() == thread_;
}

} // namespace varnello
