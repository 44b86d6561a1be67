#pragma once

#include "support/Uuid.h"

#include <optional>
#include <string>

namespace varnello {

// Where the server tells whoever watches the bridge about its iPad connections.
// The server declares it and holds it weakly; the bridge implements it. Server
// queue only.
class BridgeConnectionObserver {
public:
    virtual ~BridgeConnectionObserver() = default;

    // Whether anyone watches now: when not, the server leaves out the calls below
    // and what they would cost.
    virtual bool watching() const noexcept = 0;

    // `address`: the iPad's address and port ("192.168.1.31:52114"), or empty.
    virtual void iPadConnected(const Uuid& connection, const std::string& address) = 0;
    virtual void iPadSaidHello(const Uuid& connection, const std::string& displayName) = 0;
    // `displayName`: its hello's, when it said one.
    virtual void iPadDisconnected(const Uuid& connection,
                                  const std::optional<std::string>& displayName) = 0;
};

} // namespace varnello
