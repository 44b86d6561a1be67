#pragma once

#include "support/TypedError.h"

#include <cstdint>
#include <string>
#include <utility>

namespace varnello {

enum class OSCForwarderErrorCode { cannotResolve, sendFailed, disabled };

// What an OSCForwarderError's text names; empty or 0 for a case that does not.
struct OSCForwarderErrorValues {
    std::string host;
    std::int32_t errorNumber = 0;

    friend bool operator==(const OSCForwarderErrorValues&,
                           const OSCForwarderErrorValues&) = default;
};

// Why an OSC message was not sent. Thread-safe (a plain value).
class OSCForwarderError
    : public TypedError<OSCForwarderError, OSCForwarderErrorCode, OSCForwarderErrorValues> {
public:
    static OSCForwarderError cannotResolve(std::string host);
    static OSCForwarderError sendFailed(std::int32_t errorNumber);
    static OSCForwarderError disabled();

    // The associated values; empty or 0 for a case that does not carry them.
    const std::string& host() const noexcept { return values().host; }
    std::int32_t errorNumber() const noexcept { return values().errorNumber; }

private:
    friend TypedError;

    OSCForwarderError(Code code, Values values) : TypedError(code, std::move(values)) {}
    static std::string describe(Code code, const Values& values);
};

} // namespace varnello
