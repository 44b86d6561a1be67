/*
 * Formats system_clock times as text: a UTC stamp with milliseconds, and the local time of day
 * with or without them. Both first split the time into whole seconds and a non-negative
 * millisecond remainder. The reentrant gmtime_r or localtime_r then breaks the seconds into
 * fields.
 */
#include "support/TimeText.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace varnello {

namespace {

// Whole seconds since the epoch and the milliseconds beyond them, also before it.
std::pair<std::time_t, int> split(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(millis / 1000);
    auto fraction = millis % 1000;
    // C++ division truncates toward zero, so -1500 ms gives -1 s and -500 ms; this step turns that
    // into -2 s and 500 ms.
    if (fraction < 0) {
        fraction += 1000;
        --seconds;
    }
    return {seconds, static_cast<int>(fraction)};
}

} // namespace

std::string utcTimestamp(std::chrono::system_clock::time_point time) {
    const auto [seconds, fraction] = split(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
    return stamp;
}

std::string localTimeOfDay(std::chrono::system_clock::time_point time, bool milliseconds) {
    const auto [seconds, fraction] = split(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[40];
    if (milliseconds) {
        std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                      local.tm_sec, fraction);
    } else {
        std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", local.tm_hour, local.tm_min,
                      local.tm_sec);
    }
    return stamp;
}

} // namespace varnello
