/*
 * Builds the four backup states through factories that pair each case with the matching forwarder
 * error, or with none. It also renders each state as the operator's text. Only the two failing
 * cases carry an error, and text reads it only for those.
 */
#include "outputs/OSCBackupState.h"

#include <utility>

namespace varnello {

OSCBackupState::OSCBackupState(Case kind, std::optional<OSCForwarderError> error)
    : kind_(kind), error_(std::move(error)) {}

OSCBackupState OSCBackupState::resolving() {
    return OSCBackupState(Case::resolving, std::nullopt);
}

OSCBackupState OSCBackupState::sending() {
    return OSCBackupState(Case::sending, std::nullopt);
}

OSCBackupState OSCBackupState::notResolved(std::string host) {
    return OSCBackupState(Case::notResolved, OSCForwarderError::cannotResolve(std::move(host)));
}

OSCBackupState OSCBackupState::sendFailed(std::int32_t errorNumber) {
    return OSCBackupState(Case::sendFailed, OSCForwarderError::sendFailed(errorNumber));
}

bool OSCBackupState::isFailing() const noexcept {
    return kind_ == Case::notResolved || kind_ == Case::sendFailed;
}

std::string OSCBackupState::text() const {
    switch (kind_) {
    case Case::resolving:
        return "resolving\u2026";
    case Case::sending:
        return "sending";
    case Case::notResolved:
        // The notResolved and sendFailed factories always store an error, so error_ holds a value
        // in both of these branches.
        return "not resolved: " + error_->message();
    case Case::sendFailed:
        return "last send failed: " + error_->message();
    }
    // Reached only by a value outside the four cases, and then the text is empty.
    return {};
}

} // namespace varnello
