/*
 * Maps each BridgeLoadError code to a fixed English sentence, and what() hands that sentence to
 * std::exception handlers such as the report's main. The text depends on the code alone, so an
 * error carries no per-call detail; any detail is printed to standard error before the throw.
 */
#include "BridgeLoadError.h"

namespace varnello::bench {

// Every case returns a string literal, so the view points at static storage that ends in a NUL,
// which what() relies on.
std::string_view BridgeLoadError::message() const noexcept {
    switch (code_) {
    case Code::spawn:
        return "Could not start the bridge program.";
    case Code::notReady:
        // The 10 seconds in these messages match the waits in BridgeLaunch.cpp and elsewhere, so a
        // change to a timeout needs its message changed with it.
        return "The bridge did not report a TCP port within 10 seconds.";
    case Code::connect:
        return "An iPad could not connect to the bridge on 127.0.0.1.";
    case Code::noHello:
        return "The bridge's hello did not arrive within 10 seconds.";
    case Code::send:
        return "An iPad could not send its frame.";
    case Code::noAcknowledgement:
        return "An acknowledgement did not arrive within 10 seconds.";
    case Code::wrongAnswer:
        return "An acknowledgement named another command or had an unexpected status.";
    case Code::unexpectedAnswer:
        return "The bridge sent a message that no command waited for, or one that could not be "
               "decoded.";
    case Code::closed:
        return "The bridge closed an iPad's connection.";
    case Code::missingDatagram:
        return "A command's OSC datagram did not arrive within 10 seconds.";
    case Code::repeatedDatagram:
        return "A command's OSC datagram arrived twice.";
    case Code::unexpectedDatagram:
        return "An OSC datagram arrived that no command sent in this batch asked for.";
    case Code::clientCount:
        return "The bridge did not log the expected number of iPads within 10 seconds.";
    case Code::stop:
        return "The bridge did not exit within 10 seconds of SIGTERM.";
    case Code::exitStatus:
        return "The bridge exited with a nonzero status on SIGTERM.";
    case Code::ledgerFiles:
        return "The ledger files are missing or cannot be read.";
    case Code::ledgerFill:
        return "The full ledger for the start-up measurement could not be built.";
    case Code::receiver:
        return "The UDP receiver on 127.0.0.1 could not be opened.";
    case Code::poll:
        return "Waiting on the iPads' sockets failed.";
    case Code::sessionBus:
        return "The run's session D-Bus did not start within 10 seconds.";
    case Code::monitor:
        return "varnello-bridge monitor did not watch the bridge within 10 seconds, or did not "
               "stop.";
    }
    // Reached only for a Code outside the listed enumerators, such as one cast from an integer.
    // The switch has no default, so a new enumerator falls through to this text until it gets its
    // own case.
    return "Unknown failure.";
}

const char* BridgeLoadError::what() const noexcept {
    // data() is a valid C string here only because each view message() returns comes from a
    // literal.
    return message().data();
}

} // namespace varnello::bench
