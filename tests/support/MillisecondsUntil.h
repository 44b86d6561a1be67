#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace varnello::testing {

// How long `condition` took to hold, from `from`, polled every half millisecond;
// nothing when it did not within `limit`.
inline std::optional<double> millisecondsUntil(const std::function<bool()>& condition,
                                               std::chrono::steady_clock::time_point from,
                                               std::chrono::milliseconds limit) {
    const auto deadline = from + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             from)
                .count();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return std::nullopt;
}

} // namespace varnello::testing
