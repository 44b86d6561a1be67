/*
 * Checks and builds OSC destinations from a host and a port, or from one "host:port" text.
 * oscDestinationFromText only splits the text and parses the port, leaving every check to
 * validOSCDestination.
 */
#include "core/OSCDestinationRules.h"

#include "core/BridgePreferencesError.h"
#include "support/UnicodeScalars.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace varnello {
namespace {

constexpr std::size_t maximumHostBytes = 255;
constexpr std::int64_t maximumPort = 65535;

bool isAcceptableHost(std::string_view host) {
    // The limit counts UTF-8 bytes, not characters.
    if (host.empty() || host.size() > maximumHostBytes) {
        return false;
    }
    const auto scalars = utf8Scalars(host);
    return std::none_of(scalars->begin(), scalars->end(), [](char32_t scalar) {
        return scalar == 0 || isWhiteSpaceScalar(scalar) || isControlScalar(scalar);
    });
}

} // namespace

OSCBackupDestination validOSCDestination(std::string_view host, std::int64_t port) {
    // Text that is not UTF-8 has no scalars to check; it is no host name either.
    if (!utf8Scalars(host)) {
        throw BridgePreferencesError::invalidHost();
    }
    const auto trimmed = trimmingWhiteSpace(host);
    if (!isAcceptableHost(trimmed)) {
        throw BridgePreferencesError::invalidHost();
    }
    if (port < 1 || port > maximumPort) {
        throw BridgePreferencesError::invalidPort();
    }
    return OSCBackupDestination{std::string(trimmed), static_cast<std::uint16_t>(port)};
}

OSCBackupDestination oscDestinationFromText(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) {
            throw BridgePreferencesError::invalidPort();
        }
        // For "[::1]:9000" the host is "::1" and the port "9000"; everything after the first "]:"
        // is port.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // rfind keeps an unbracketed IPv6 address whole: "fe80::1:9000" gives host "fe80::1" and
        // port "9000".
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            throw BridgePreferencesError::invalidPort();
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    std::int64_t number = 0;
    const auto end = port.data() + port.size();
    const auto [stop, error] = std::from_chars(port.data(), end, number);
    // from_chars accepts a leading minus and stops at the first non-digit, so "-1", "90a" and an
    // empty port fail here; a value too large for 64 bits comes back as an error.
    const bool digitsOnly = !port.empty() && port.front() != '-' && stop == end;
    if (error != std::errc() || !digitsOnly) {
        // The host is still reported first, as the dialog does.
        validOSCDestination(host, 1);
        throw BridgePreferencesError::invalidPort();
    }
    return validOSCDestination(host, number);
}

} // namespace varnello
