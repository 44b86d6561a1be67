/*
 * Each connection callback wraps its arguments in the matching event and hands it to post, which
 * stamps it with the stream's current wall time and posts it. These methods do not check wanted
 * themselves.
 */
#include "bridge/BridgeConnectionEvents.h"

#include <utility>
#include <vector>

namespace varnello {

BridgeConnectionEvents::BridgeConnectionEvents(std::shared_ptr<BridgeEventStream> events)
    : events_(std::move(events)) {}

void BridgeConnectionEvents::iPadConnected(const Uuid& connection, const std::string& address) {
    post(IPadConnected{connection, address});
}

void BridgeConnectionEvents::iPadSaidHello(const Uuid& connection, const std::string& displayName) {
    post(IPadSaidHello{connection, displayName});
}

void BridgeConnectionEvents::iPadDisconnected(const Uuid& connection,
                                              const std::optional<std::string>& displayName) {
    post(IPadDisconnected{connection, displayName});
}

void BridgeConnectionEvents::post(BridgeEvent::What what) {
    std::vector<BridgeEvent> events;
    // The stream's post takes a vector, so a single event travels as a batch of one.
    events.push_back(BridgeEvent{events_->now().wall, std::move(what)});
    events_->post(std::move(events));
}

} // namespace varnello
