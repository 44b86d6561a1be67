/*
 * Builds each case of the iPad listener's state through a named constructor and turns it into the
 * text users see. Only ready carries a port and only waiting and failed carry text; the other
 * cases hold 0 and an empty string, so two values of the same case without payload always compare
 * equal.
 */
#include "server/BridgeServerState.h"

namespace varnello {

BridgeServerState BridgeServerState::ready(std::uint16_t port) noexcept {
    return BridgeServerState(Case::ready, port, {});
}

BridgeServerState BridgeServerState::waiting(std::string text) {
    return BridgeServerState(Case::waiting, 0, std::move(text));
}

BridgeServerState BridgeServerState::failed(std::string text) {
    return BridgeServerState(Case::failed, 0, std::move(text));
}

// Port 8080, error "Address in use" and 2 seconds give "Address in use: TCP 8080 is held by
// another program; trying again every 2 seconds", which statusText then shows after "Waiting for
// network: ".
BridgeServerState BridgeServerState::portTaken(std::uint16_t port, const std::string& error,
                                               int retrySeconds) {
    return waiting(error + ": TCP " + std::to_string(port) +
                   " is held by another program; trying again every " +
                   std::to_string(retrySeconds) + " seconds");
}

BridgeServerState BridgeServerState::stopped() noexcept {
    return BridgeServerState(Case::stopped, 0, {});
}

BridgeServerState BridgeServerState::starting() noexcept {
    return BridgeServerState(Case::starting, 0, {});
}

// The ready and starting texts are in the menu's own language, unlike the other cases.
std::string BridgeServerState::statusText() const {
    switch (case_) {
    case Case::ready:
        return "Beschikbaar via wifi (TCP " + std::to_string(port_) + ")";
    case Case::waiting:
        return "Waiting for network: " + text_;
    case Case::failed:
        return "Network error: " + text_;
    case Case::stopped:
        return "Stopped";
    case Case::starting:
        return "Starten\u2026";
    }
    // Reached only with a value outside the enum's cases.
    return {};
}

} // namespace varnello
