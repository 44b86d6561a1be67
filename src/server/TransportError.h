#pragma once

#include "support/TypedError.h"

#include <string>
#include <utility>

namespace varnello {

enum class TransportErrorCode {
    platform,
    invalidKeepaliveTimes,
    invalidKeepaliveCount,
    notNumericAddress,
};

// What a TransportError's text names: the errno value, and the platform's own text
// or the refused host.
struct TransportErrorValues {
    int errorNumber = 0;
    std::string text;

    friend bool operator==(const TransportErrorValues&, const TransportErrorValues&) = default;
};

// A failure of the TCP transport. Its description is shown to users as is
// (server state texts), so it is a readable sentence, e.g. the errno text.
// Thread-safe (a plain value).
class TransportError : public TypedError<TransportError, TransportErrorCode, TransportErrorValues> {
public:
    // A failure the platform reports, with its own text for it.
    TransportError(int errorNumber, const std::string& description)
        : TypedError(Code::platform, {errorNumber, description}) {}

    // Listener parameters that cannot be used (EINVAL).
    static TransportError invalidKeepaliveTimes();
    static TransportError invalidKeepaliveCount();
    static TransportError notNumericAddress(const std::string& host);

    int errorNumber() const noexcept { return values().errorNumber; }
    std::string description() const { return message(); }

private:
    friend TypedError;

    TransportError(Code code, Values values) : TypedError(code, std::move(values)) {}
    static std::string describe(Code code, const Values& values);
};

} // namespace varnello
