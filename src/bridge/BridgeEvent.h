#pragma once

#include "ledger/LedgerFill.h"
#include "outputs/MIDIDestinationStatus.h"
#include "outputs/MIDISystem.h"
#include "outputs/VirtualMIDISource.h"
#include "protocol/TessaroBridgeEnumerations.h"
#include "protocol/TessaroBridgePayload.h"
#include "server/BridgeServerState.h"
#include "support/Uuid.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace varnello {

// What happens in the bridge, as `varnello-bridge monitor` streams it and the
// window lists its recent cues: plain values, equal field by field. Thread-safe.
//
// Adding a kind of event (an OSC backup changing state, say):
//  1. its struct here, and its place in BridgeEvent::What;
//  2. its "event" name, JSON fields and line in app/MonitorEventText.cpp (the
//     compiler points at each visit that lacks it);
//  3. where the bridge learns of it, hand it to the coordinator's
//     BridgeEventStream as the MIDI output's changes are (BridgeCoordinator.cpp):
//     post from another thread, publish on the main thread, only while
//     wanted();
//  4. its fields in the manual page's section MONITOR EVENTS.

// An iPad's TCP connection was accepted.
struct IPadConnected {
    Uuid connection;
    // "192.168.1.31:52114"; empty when unknown.
    std::string address;

    friend bool operator==(const IPadConnected&, const IPadConnected&) = default;
};

// An iPad's hello was accepted: from now on its commands are carried.
struct IPadSaidHello {
    Uuid connection;
    std::string displayName;

    friend bool operator==(const IPadSaidHello&, const IPadSaidHello&) = default;
};

// An iPad's connection ended.
struct IPadDisconnected {
    Uuid connection;
    // Its hello's, when it said one.
    std::optional<std::string> displayName;

    friend bool operator==(const IPadDisconnected&, const IPadDisconnected&) = default;
};

// A command was answered. The event's time is its arrival: when the bridge took
// it from the iPad's connection.
struct CommandAnswered {
    // The iPad it came from; absent for a command handed to the coordinator
    // directly.
    std::optional<Uuid> connection;
    std::optional<std::string> iPad;
    Uuid id;
    TessaroBridgePayload payload;
    TessaroBridgeAckStatus status = TessaroBridgeAckStatus::accepted;
    std::optional<std::string> detail;
    // From arrival to the payload's output; absent when nothing went out.
    std::optional<std::chrono::nanoseconds> toOutput;
    // From arrival to the answer, handed to the connection to send.
    std::chrono::nanoseconds toAnswer{0};

    friend bool operator==(const CommandAnswered&, const CommandAnswered&) = default;
};

// The MIDI output "Varnello Bridge" was lost, or is back.
struct MIDIOutputChanged {
    MIDIConnectionState state = MIDIConnectionState::connected;
    // The status that ended it; 0 when it is back.
    MIDIStatus status = 0;

    friend bool operator==(const MIDIOutputChanged&, const MIDIOutputChanged&) = default;
};

// A MIDI destination named in the preferences changed state.
struct MIDIDestinationChanged {
    MIDIDestinationStatus destination;

    friend bool operator==(const MIDIDestinationChanged&, const MIDIDestinationChanged&) = default;
};

// The iPad listener's state changed (or, for a new watcher, is this).
struct ListenerChanged {
    BridgeServerState state = BridgeServerState::stopped();

    friend bool operator==(const ListenerChanged&, const ListenerChanged&) = default;
};

// The command ledger passed one of the fills the log and the desktop are told of.
struct LedgerFillPassed {
    int percent = 0;
    LedgerFill fill;

    friend bool operator==(const LedgerFillPassed&, const LedgerFillPassed&) = default;
};

// This many events were dropped before they reached the watcher: it, or the
// main thread, fell behind.
struct EventsLost {
    std::uint64_t count = 0;

    friend bool operator==(const EventsLost&, const EventsLost&) = default;
};

struct BridgeEvent {
    using What = std::variant<IPadConnected, IPadSaidHello, IPadDisconnected, CommandAnswered,
                              MIDIOutputChanged, MIDIDestinationChanged, ListenerChanged,
                              LedgerFillPassed, EventsLost>;

    // When it happened, on the wall clock.
    std::chrono::system_clock::time_point time;
    What what;

    friend bool operator==(const BridgeEvent&, const BridgeEvent&) = default;
};

// The payload in short, for people: "MIDI 90 3C 64" (at most shortPayloadMIDIBytes
// bytes, then "…"), "OSC /cue/12/go" (at most shortPayloadOSCCharacters
// characters, then "…").
inline constexpr std::size_t shortPayloadMIDIBytes = 12;
inline constexpr std::size_t shortPayloadOSCCharacters = 80;
std::string shortPayloadText(const TessaroBridgePayload& payload);

} // namespace varnello
