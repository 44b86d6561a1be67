/*
 * Counts renames onto one file name inside its folder, using a non-blocking inotify descriptor
 * that watches the folder for IN_MOVED_TO. The constructor opens and arms the descriptor. Each
 * take() then reads every pending event and counts those whose name matches. Renames made before
 * construction are never seen, so the object must exist before the saves it should count.
 */
#include "app/FileReplacements.h"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <system_error>
#include <unistd.h>

namespace varnello::testing {

FileReplacements::FileReplacements(const std::filesystem::path& file)
    : name_(file.filename().string()) {
    descriptor_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor_ < 0) {
        throw std::system_error(errno, std::generic_category(), "inotify_init1");
    }
    // The watch is on the folder because IN_MOVED_TO is reported there, under the name that was
    // renamed into it. The descriptor is closed before throwing, since the destructor does not run
    // for a constructor that throws.
    if (::inotify_add_watch(descriptor_, file.parent_path().c_str(), IN_MOVED_TO) < 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(descriptor_);
        throw std::system_error(error, std::generic_category(), "inotify_add_watch");
    }
}

FileReplacements::~FileReplacements() {
    ::close(descriptor_);
}

std::size_t FileReplacements::take() {
    std::size_t count = 0;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        // A single read may return many events. The loop keeps reading until the queue is empty
        // (EAGAIN on this non-blocking descriptor) and retries after a signal (EINTR).
        const ssize_t got = ::read(descriptor_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            return count;
        }
        // A read that returns 0 events is treated as an error and reported as EIO.
        if (got <= 0) {
            throw std::system_error(got < 0 ? errno : EIO, std::generic_category(), "inotify read");
        }
        for (ssize_t offset = 0; offset < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                throw std::system_error(EOVERFLOW, std::generic_category(), "inotify queue");
            }
            // Renames of other files in the folder are skipped, and an event with len 0 carries no
            // name.
            if (event->len > 0 && name_ == event->name) {
                ++count;
            }
            // Each record is the fixed header followed by len bytes of name, padding included.
            // This is how the loop steps to the next event in the buffer.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

} // namespace varnello::testing
