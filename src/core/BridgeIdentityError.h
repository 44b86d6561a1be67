#pragma once

#include "support/TypedError.h"

#include <cstdint>
#include <string>

namespace varnello {

enum class BridgeIdentityErrorCode { keychain };

// What a BridgeIdentityError's text names.
struct BridgeIdentityErrorValues {
    std::int32_t status = 0;

    friend bool operator==(const BridgeIdentityErrorValues&,
                           const BridgeIdentityErrorValues&) = default;
};

// Why the bridge's identity could not be produced. The status is the key store's
// code: a negative errno value, or 0 for an item that exists but is unusable.
// Thread-safe (a plain value).
class BridgeIdentityError
    : public TypedError<BridgeIdentityError, BridgeIdentityErrorCode, BridgeIdentityErrorValues> {
public:
    static BridgeIdentityError keychain(std::int32_t status);

    std::int32_t status() const noexcept { return values().status; }

private:
    friend TypedError;

    BridgeIdentityError(Code code, Values values) : TypedError(code, values) {}
    static std::string describe(Code code, const Values& values);
};

} // namespace varnello
