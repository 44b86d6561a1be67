#pragma once

#include "support/TypedError.h"

#include <string>
#include <utility>

namespace varnello {

enum class DnsServiceErrorCode { avahi };

// What a DnsServiceError's text names.
struct DnsServiceErrorValues {
    int errorNumber = 0;
    std::string text;

    friend bool operator==(const DnsServiceErrorValues&, const DnsServiceErrorValues&) = default;
};

// A failure of the DNS-SD facility: its error number and its own text.
// Thread-safe (a plain value).
class DnsServiceError
    : public TypedError<DnsServiceError, DnsServiceErrorCode, DnsServiceErrorValues> {
public:
    // "Avahi error {number}: {text}".
    static DnsServiceError avahi(int errorNumber, std::string text);

    int errorNumber() const noexcept { return values().errorNumber; }
    const std::string& text() const noexcept { return values().text; }

private:
    friend TypedError;

    DnsServiceError(Code code, Values values) : TypedError(code, std::move(values)) {}
    static std::string describe(Code code, const Values& values);
};

} // namespace varnello
