#pragma once

#include "support/Executor.h"

#include <chrono>

namespace varnello {

// The server queue as its owner sees it: the executor of everything the server
// does, which the owner ends once the server has been told to stop.
class ServerQueue : public Executor {
public:
    // Lets the queue finish what it still has to do (answers to pending agent
    // requests among it) for at most `grace`, then ends it; work posted after
    // that is dropped. False when a handler never returned (a name lookup that
    // hangs): the queue is then left running, and the process must end without
    // destroying what that handler may touch. Idempotent. Not on the queue itself.
    virtual bool stop(std::chrono::milliseconds grace) = 0;
};

} // namespace varnello
