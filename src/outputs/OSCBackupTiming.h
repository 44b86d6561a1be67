#pragma once

#include <chrono>

namespace varnello {

// How often a backup's host is looked up again. A plain value. Thread-safe.
struct OSCBackupTiming {
    // Between two lookups while sends succeed: a host that moves is followed.
    std::chrono::milliseconds refreshInterval{30000};
    // At least this between lookups asked for by failed sends, so that a backup
    // that refuses every cue is not looked up at every cue.
    std::chrono::milliseconds retryGap{1000};
};

} // namespace varnello
