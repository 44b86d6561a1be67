/*
 * Writes each log record to a C stream as one line: UTC timestamp, level name, subsystem,
 * category, then text. The line is built before the lock, so only the write and the flush are
 * serialised across threads.
 */
#include "support/StreamLogSink.h"

#include "support/TimeText.h"

#include <string>

namespace varnello {

StreamLogSink::StreamLogSink(std::FILE* stream, Clock clock)
    : stream_(stream), clock_(std::move(clock)) {}

std::string StreamLogSink::formatLine(std::chrono::system_clock::time_point time,
                                      const LogRecord& record) {
    std::string line = utcTimestamp(time);
    line += ' ';
    line += logLevelName(record.level);
    line += ' ';
    line += logSubsystem;
    line += ' ';
    line += record.category;
    line += ": ";
    line += record.text;
    line += '\n';
    return line;
}

void StreamLogSink::write(const LogRecord& record) {
    const std::string line = formatLine(clock_(), record);
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    // Flushed after every line, so each record reaches the stream before the next call.
    std::fflush(stream_);
}

} // namespace varnello
