/*
 * Turns an OSC address into one message without arguments and sends it as a single UDP datagram to
 * the main destination, and optionally to backups. sendToMain resolves the configured host on
 * every call and tries each resolved address with a fresh socket. It stops at the first one that
 * takes the whole datagram; when none does, it throws the last error it saw. With backups, the
 * same bytes go to them whether or not the main send failed, and the caller only ever sees the
 * main outcome.
 */
#include "outputs/OSCForwarder.h"

#include "outputs/OSCForwarderError.h"
#include "outputs/SystemDatagramNetwork.h"
#include "protocol/TessaroBridgeValidation.h"

#include <cassert>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace varnello {
namespace {

// An OSC 1.0 string: the bytes, one zero byte, zero bytes to a multiple of 4.
void appendOSCString(std::vector<std::uint8_t>& datagram, std::string_view text) {
    datagram.insert(datagram.end(), text.begin(), text.end());
    // Always between 1 and 4, and the first padding byte is the terminator: a 5-byte text gets 3
    // zero bytes (8 in all), while an 8-byte text gets 4 (12 in all).
    const std::size_t padding = 4 - text.size() % 4;
    datagram.insert(datagram.end(), padding, 0);
}

std::vector<std::uint8_t> oscMessageWithoutArguments(std::string_view address) {
    std::vector<std::uint8_t> datagram;
    // The address takes at most its size plus 4 bytes, and the type tag "," takes exactly 4, so
    // this reserve covers the whole message.
    datagram.reserve(address.size() + 8);
    appendOSCString(datagram, address);
    appendOSCString(datagram, ",");
    return datagram;
}

// Closes the socket on leaving the loop body, whether by return, continue or an exception from
// sendTo.
class SocketCloser {
public:
    SocketCloser(DatagramNetwork& network, int socket) noexcept
        : network_(network), socket_(socket) {}
    ~SocketCloser() { network_.closeSocket(socket_); }

    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    DatagramNetwork& network_;
    int socket_;
};

} // namespace

OSCForwarder::OSCForwarder() : OSCForwarder(std::make_unique<SystemDatagramNetwork>()) {}

OSCForwarder::OSCForwarder(std::unique_ptr<DatagramNetwork> network)
    : network_(std::move(network)) {
    assert(network_);
}

void OSCForwarder::send(std::string_view address,
                        const OSCForwardingConfiguration& configuration) const {
    if (!configuration.isEnabled) {
        throw OSCForwarderError::disabled();
    }
    validateOSCAddress(address);
    sendToMain(oscMessageWithoutArguments(address), configuration);
}

void OSCForwarder::send(std::string_view address, const OSCForwardingConfiguration& configuration,
                        OSCBackupSender& backups) const {
    if (!configuration.isEnabled) {
        throw OSCForwarderError::disabled();
    }
    validateOSCAddress(address);
    const std::vector<std::uint8_t> datagram = oscMessageWithoutArguments(address);
    try {
        sendToMain(datagram, configuration);
    } catch (const OSCForwarderError&) {
        // A main computer that cannot be reached is what a backup is there for.
        backups.send(datagram);
        throw;
    }
    // Reached only after the main send succeeded; together with the catch branch, backups get the
    // datagram exactly once per call.
    backups.send(datagram);
}

void OSCForwarder::sendToMain(std::span<const std::uint8_t> datagram,
                              const OSCForwardingConfiguration& configuration) const {
    // Resolved anew for each message, so a host whose address changes is followed without any
    // cached state.
    const auto destinations =
        network_->resolve(configuration.host, std::to_string(configuration.port));
    if (!destinations) {
        throw OSCForwarderError::cannotResolve(configuration.host);
    }
    int lastError = 0;
    for (const DatagramDestination& destination : *destinations) {
        const int socket =
            network_->openSocket(destination.family, destination.socketType, destination.protocol);
        if (socket < 0) {
            // openSocket reports failure as a negated errno, so negating it again keeps a positive
            // error number for the thrown error.
            lastError = -socket;
            continue;
        }
        const SocketCloser closer(*network_, socket);
        const long sent = network_->sendTo(socket, datagram, destination);
        if (sent == static_cast<long>(datagram.size())) {
            return;
        }
        // A datagram that left in part is as lost as one refused.
        lastError = sent < 0 ? static_cast<int>(-sent) : EMSGSIZE;
    }
    throw OSCForwarderError::sendFailed(lastError);
}

} // namespace varnello
