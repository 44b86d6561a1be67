#pragma once

#include "outputs/OSCBackupDestination.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnello {

// What a destination entered by a person must be, the main one and each
// backup alike. Thread-safe.

inline constexpr std::size_t maximumOSCBackupDestinations = 8;

// The host without white space at its ends, and the port. Throws
// BridgePreferencesError: invalidHost (empty, over 255 UTF-8 bytes, not UTF-8,
// or holding a NUL, white space or control character), else invalidPort (not
// 1 to 65535).
OSCBackupDestination validOSCDestination(std::string_view host, std::int64_t port);

// "HOST:PORT", or "[IPv6 address]:PORT"; without brackets the port follows the
// last colon. The same checks; a port that is not decimal digits is invalidPort.
OSCBackupDestination oscDestinationFromText(std::string_view text);

} // namespace varnello
