#pragma once

#include "protocol/TessaroBridgeAcknowledgement.h"
#include "protocol/TessaroBridgeCommand.h"
#include "support/Uuid.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace varnello {

// Which iPad a command came from, for whoever watches the bridge: its connection
// and the display name its hello gave. A plain value; thread-safe.
struct CommandOrigin {
    Uuid connection;
    std::string displayName;
};

// Where the iPad sessions hand their commands on: whatever executes a command and
// answers it. The server declares it and holds it weakly; the bridge's core
// implements it. Server queue only.
class BridgeCommandIntake {
public:
    using Completion = std::function<void(const TessaroBridgeAcknowledgement& acknowledgement)>;

    // The answer a session gives itself once what would execute the command is gone.
    static constexpr std::string_view unavailableDetail = "The Bridge is no longer available.";

    virtual ~BridgeCommandIntake() = default;

    // Commands are executed in the order they are submitted. The completion runs in
    // a later turn of the server queue with the command's acknowledgement, never
    // within the call.
    virtual void submit(const TessaroBridgeCommand& command, Completion completion) = 0;
    // The same, naming the iPad it came from; an intake that does not tell who
    // sent what takes it as submit.
    virtual void submitFrom(std::shared_ptr<const CommandOrigin> origin,
                            const TessaroBridgeCommand& command, Completion completion) {
        static_cast<void>(origin);
        submit(command, std::move(completion));
    }
};

} // namespace varnello
