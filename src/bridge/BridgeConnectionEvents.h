#pragma once

#include "bridge/BridgeEventStream.h"
#include "server/BridgeConnectionObserver.h"

#include <memory>

namespace varnello {

// Turns what the server tells of its iPad connections into events on the stream.
// Server queue only (the stream's post is safe there).
class BridgeConnectionEvents final : public BridgeConnectionObserver {
public:
    explicit BridgeConnectionEvents(std::shared_ptr<BridgeEventStream> events);

    bool watching() const noexcept override { return events_->wanted(); }
    void iPadConnected(const Uuid& connection, const std::string& address) override;
    void iPadSaidHello(const Uuid& connection, const std::string& displayName) override;
    void iPadDisconnected(const Uuid& connection,
                          const std::optional<std::string>& displayName) override;

private:
    void post(BridgeEvent::What what);

    std::shared_ptr<BridgeEventStream> events_;
};

} // namespace varnello
