/*
 * Builds the one kind of DNS-SD error and its text from the facility's error number and its own
 * text.
 */
#include "server/DnsServiceError.h"

namespace varnello {

std::string DnsServiceError::describe(Code code, const Values& values) {
    switch (code) {
    case Code::avahi:
        break;
    }
    // Every code ends here, so each gets this one text shape.
    return "Avahi error " + std::to_string(values.errorNumber) + ": " + values.text;
}

DnsServiceError DnsServiceError::avahi(int errorNumber, std::string text) {
    return DnsServiceError(Code::avahi, {errorNumber, std::move(text)});
}

} // namespace varnello
