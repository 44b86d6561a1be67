/*
 * Builds the texts of transport errors and the errors for listener parameters that cannot be used,
 * each carrying an errno value as a platform failure does.
 */
#include "server/TransportError.h"

#include <cerrno>

namespace varnello {

std::string TransportError::describe(Code code, const Values& values) {
    switch (code) {
    case Code::platform:
        // A platform failure shows the system's text unchanged.
        return values.text;
    case Code::invalidKeepaliveTimes:
        return "TCP keepalive times must be between 1 and 32767 seconds.";
    case Code::invalidKeepaliveCount:
        return "The TCP keepalive count must be between 1 and 127.";
    case Code::notNumericAddress:
        return "\u2018" + values.text + "\u2019 is not a numeric IP address.";
    }
    // Reached only with a value outside the enum's cases.
    return values.text;
}

TransportError TransportError::invalidKeepaliveTimes() {
    // EINVAL keeps errorNumber meaningful for these as for platform failures; the text stays empty
    // because describe supplies it.
    return TransportError(Code::invalidKeepaliveTimes, {EINVAL, {}});
}

TransportError TransportError::invalidKeepaliveCount() {
    return TransportError(Code::invalidKeepaliveCount, {EINVAL, {}});
}

TransportError TransportError::notNumericAddress(const std::string& host) {
    return TransportError(Code::notNumericAddress, {EINVAL, host});
}

} // namespace varnello
