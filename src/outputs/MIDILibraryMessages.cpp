/*
 * Keeps what alsa-lib and libjack would print as a process-wide list of their last lines, shared
 * behind one mutex. capture routes both libraries' handlers into keep once, and take hands the
 * lines back and empties the list, so each take returns only what came after the previous one.
 */
#include "outputs/MIDILibraryMessages.h"

#include <alsa/asoundlib.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <jack/jack.h>
#include <mutex>

namespace varnello {
namespace {

// Sixteen lines at most: the seventeenth message pushes out the first.
constexpr std::size_t keptLines = 16;

struct Kept {
    std::mutex mutex;
    std::deque<std::string> lines;
};

Kept& kept() {
    // A function-local static is built on first use, and its construction is thread-safe, so
    // either handler or take may come first.
    static Kept instance;
    return instance;
}

void keep(std::string line) {
    Kept& store = kept();
    // Never blocks: when take or another message holds the lock, this message is lost.
    std::unique_lock lock(store.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    // Trailing newlines are cut, so that take's own joining gives exactly one line per message;
    // JACK's "Cannot connect…\n" becomes one line.
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    if (store.lines.size() == keptLines) {
        store.lines.pop_front();
    }
    store.lines.push_back(std::move(line));
}

void keepJackMessage(const char* message) {
    // A null message is kept as an empty line.
    keep(message != nullptr ? message : "");
}

// alsa-lib's own form: "ALSA lib FILE:LINE:(FUNCTION) MESSAGE: ERROR".
void keepAlsaMessage(const char* file, int line, const char* function, int error,
                     const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf truncates a longer message to 511 characters and always terminates it.
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::string message = std::string("ALSA lib ") + (file != nullptr ? file : "") + ":" +
                          std::to_string(line) + ":(" + (function != nullptr ? function : "") +
                          ") " + text;
    // An error of 0 adds no ": reason" suffix.
    if (error != 0) {
        message += std::string(": ") + snd_strerror(error);
    }
    keep(std::move(message));
}

} // namespace

void MIDILibraryMessages::capture() {
    static std::once_flag once;
    std::call_once(once, [] {
        snd_lib_error_set_handler(&keepAlsaMessage);
        jack_set_error_function(&keepJackMessage);
        jack_set_info_function(&keepJackMessage);
    });
}

std::string MIDILibraryMessages::take() {
    Kept& store = kept();
    // Unlike keep, this waits for the lock.
    std::lock_guard lock(store.mutex);
    std::string text;
    for (const std::string& line : store.lines) {
        if (!text.empty()) {
            text += '\n';
        }
        text += line;
    }
    store.lines.clear();
    return text;
}

} // namespace varnello
