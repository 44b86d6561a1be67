/*
 * Builds the text for the identity error's one case, with the key store's status number in the
 * message, and its factory.
 */
#include "core/BridgeIdentityError.h"

namespace varnello {

std::string BridgeIdentityError::describe(Code code, const Values& values) {
    switch (code) {
    case Code::keychain:
        return "Could not save the stable Bridge identity (Keychain " +
               std::to_string(values.status) + ").";
    }
    return {};
}

BridgeIdentityError BridgeIdentityError::keychain(std::int32_t status) {
    return BridgeIdentityError(Code::keychain, {status});
}

} // namespace varnello
