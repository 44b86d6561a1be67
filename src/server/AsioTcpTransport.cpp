/*
 * Creates TCP listeners on the given io_context after validating the parameters: keepalive times
 * and count must lie within the Linux limits, and a required local host must be a numeric address,
 * or a TransportError is thrown before any listener exists.
 */
#include "server/AsioTcpTransport.h"

#include "server/AsioTcpListener.h"

namespace varnello {

namespace {

// The limits Linux puts on the keepalive socket options.
constexpr long maximumKeepaliveSeconds = 32767;
constexpr int maximumKeepaliveCount = 127;

void checkKeepalive(const TcpKeepalive& keepalive) {
    // Both bounds are inclusive: idle and interval of 1 to 32767 and a count of 1 to 127 pass, and
    // 0 fails.
    auto inRange = [](long value, long maximum) { return value >= 1 && value <= maximum; };
    if (!inRange(keepalive.idle.count(), maximumKeepaliveSeconds) ||
        !inRange(keepalive.interval.count(), maximumKeepaliveSeconds)) {
        throw TransportError::invalidKeepaliveTimes();
    }
    if (!inRange(keepalive.count, maximumKeepaliveCount)) {
        throw TransportError::invalidKeepaliveCount();
    }
}

} // namespace

AsioTcpTransport::AsioTcpTransport(asio::io_context& context) : context_(context) {}

std::shared_ptr<TcpListener>
AsioTcpTransport::makeListener(const TcpListenerParameters& parameters) {
    if (parameters.keepalive) {
        checkKeepalive(*parameters.keepalive);
    }
    std::optional<asio::ip::tcp::endpoint> requiredEndpoint;
    if (parameters.requiredLocalEndpoint) {
        std::error_code error;
        // make_address accepts only numeric IPv4 or IPv6 text, so a host name is rejected rather
        // than resolved.
        const auto address = asio::ip::make_address(parameters.requiredLocalEndpoint->host, error);
        if (error) {
            throw TransportError::notNumericAddress(parameters.requiredLocalEndpoint->host);
        }
        requiredEndpoint.emplace(address, parameters.requiredLocalEndpoint->port);
    }
    return std::make_shared<AsioTcpListener>(context_, parameters, requiredEndpoint);
}

} // namespace varnello
