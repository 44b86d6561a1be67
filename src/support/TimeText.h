#pragma once

#include <chrono>
#include <string>

namespace varnello {

// Times as people and programs read them. Thread-safe.

// UTC with milliseconds: "2026-12-09T23:40:01.123Z", as the log writes it.
std::string utcTimestamp(std::chrono::system_clock::time_point time);

// The time of day on this computer's clock (TZ), "23:40:01", or with
// milliseconds "23:40:01.123".
std::string localTimeOfDay(std::chrono::system_clock::time_point time, bool milliseconds);

} // namespace varnello
