#pragma once

#include <cstdint>
#include <string>

namespace varnello {

// A further place every OSC cue goes, after the main destination: a host name
// or numeric address and a UDP port. A plain value. Thread-safe.
struct OSCBackupDestination {
    std::string host;
    std::uint16_t port = 0;

    // "10.0.0.2:53000"; an IPv6 address in brackets, "[::1]:53000", so that the
    // port stays apart.
    std::string text() const;

    friend bool operator==(const OSCBackupDestination&, const OSCBackupDestination&) = default;
};

} // namespace varnello
