/*
 * Builds the three forwarder errors and writes the message for each. The factories store only the
 * value a code names, the host or the errno, and leave the other empty or zero.
 */
#include "outputs/OSCForwarderError.h"

#include <utility>

namespace varnello {

std::string OSCForwarderError::describe(Code code, const Values& values) {
    switch (code) {
    case Code::cannotResolve:
        return "Could not find OSC host \u2018" + values.host + "\u2019.";
    case Code::sendFailed:
        return "Could not send the OSC message over UDP (errno " +
               std::to_string(values.errorNumber) + ").";
    case Code::disabled:
        return "OSC forwarding is disabled.";
    }
    // Reached only for a code outside the three cases, and then the text is empty.
    return {};
}

OSCForwarderError OSCForwarderError::cannotResolve(std::string host) {
    return OSCForwarderError(Code::cannotResolve, {std::move(host), 0});
}

OSCForwarderError OSCForwarderError::sendFailed(std::int32_t errorNumber) {
    // The host stays empty here; describe reads only errorNumber for this code.
    return OSCForwarderError(Code::sendFailed, {{}, errorNumber});
}

OSCForwarderError OSCForwarderError::disabled() {
    return OSCForwarderError(Code::disabled, {});
}

} // namespace varnello
