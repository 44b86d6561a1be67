/*
 * Turns SIGINT and SIGTERM into events of the Qt event loop. block() masks both signals so that no
 * thread receives them asynchronously. The constructor opens a non-blocking signalfd for the same
 * set, a QSocketNotifier reports its readability, and readPending drains it on the main thread.
 */
#include "app/TerminationSignals.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace varnello {

namespace {

sigset_t terminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void TerminationSignals::block() {
    const sigset_t set = terminationSet();
    if (const int result = pthread_sigmask(SIG_BLOCK, &set, nullptr); result != 0) {
        throw std::system_error(result, std::generic_category(), "pthread_sigmask");
    }
}

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)) {
    const sigset_t set = terminationSet();
    const int descriptor = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (descriptor < 0) {
        throw std::system_error(errno, std::generic_category(), "signalfd");
    }
    descriptor_ = UniqueDescriptor(descriptor);
    notifier_ = std::make_unique<QSocketNotifier>(descriptor_.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readPending(); });
}

void TerminationSignals::readPending() {
    signalfd_siginfo info{};
    // Drains every signal queued before this activation. The descriptor is non-blocking, so the
    // loop ends on EAGAIN or a short read instead of waiting.
    while (::read(descriptor_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        onSignal_(static_cast<int>(info.ssi_signo));
    }
}

} // namespace varnello
