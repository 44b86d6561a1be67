#pragma once

#include "outputs/DatagramNetwork.h"
#include "outputs/OSCBackupSender.h"
#include "outputs/OSCForwardingConfiguration.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace varnello {

// Sends each OSC address as one OSC 1.0 message without arguments in one UDP
// datagram to the main destination, and the same datagram to the backups when
// given them. Keeps nothing of the main destination between messages: every
// send resolves its host and opens its own socket. Called on the server queue;
// thread-safe, as it holds no state.
class OSCForwarder {
public:
    // Over the system's resolver and sockets.
    OSCForwarder();
    explicit OSCForwarder(std::unique_ptr<DatagramNetwork> network);

    // Blocks while the host is resolved and the datagram handed over. Throws
    // OSCForwarderError (disabled, tested first; cannotResolve; sendFailed) or
    // the TessaroBridgeWireError of an invalid address.
    void send(std::string_view address, const OSCForwardingConfiguration& configuration) const;

    // The same, then the same bytes to every backup, after the main destination
    // and whatever became of it. The outcome is the main destination's alone: a
    // backup never makes a send fail. Disabled forwarding, or an invalid address,
    // sends nothing anywhere.
    void send(std::string_view address, const OSCForwardingConfiguration& configuration,
              OSCBackupSender& backups) const;

private:
    void sendToMain(std::span<const std::uint8_t> datagram,
                    const OSCForwardingConfiguration& configuration) const;

    std::unique_ptr<DatagramNetwork> network_;
};

} // namespace varnello
