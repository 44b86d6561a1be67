#pragma once

#include "outputs/MIDISystem.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnello {

// One MIDI system's ports and the connections between them, seen through a
// client of its own that hears ports come and go. Ports are named by the
// system's own address text: on ALSA "129:0" (client and port numbers), on
// JACK the full port name "fluidsynth:midi_00". In both the client's part is
// the text before the first colon.
//
// open, close and every query belong to one context at a time (the caller's);
// the event handler runs on a thread of the system's, and must only pass the
// news on.
class MIDIPatchbay {
public:
    // A port that takes MIDI in.
    struct Port {
        std::string address;
        std::string clientName;
        std::string portName;
        // Whether a connection to it may be asked for; the port chosen when its
        // client is named alone is the first one that does.
        bool acceptsConnections = true;
    };

    struct Event {
        enum class Kind {
            changed,  // ports or connections came or went; look again
            vanished, // the port or client at `address` went (and may be back already)
            lost,     // the patchbay's own client is gone: close it
        };
        Kind kind;
        // For `vanished`: a port's address, or a client's part alone.
        std::string address;
    };
    using EventHandler = std::function<void(const Event& event)>;

    virtual ~MIDIPatchbay() = default;

    // Opens the watching client; 0 or the system's status. Events start now.
    virtual MIDIStatus open(EventHandler onEvent) = 0;
    // No event is told once this has returned. Idempotent.
    virtual void close() noexcept = 0;

    // Every port that takes MIDI in, in the system's order, apart from those
    // of the patchbay's own client.
    virtual std::vector<Port> inputPorts() = 0;
    // The addresses `source` sends to; nothing when there is no such port.
    virtual std::optional<std::vector<std::string>> connectionsFrom(const std::string& source) = 0;
    // 0 when the connection was made; alreadyConnected when it was there
    // before; otherwise the system's status.
    virtual MIDIStatus connect(const std::string& source, const std::string& destination) = 0;
    virtual MIDIStatus disconnect(const std::string& source, const std::string& destination) = 0;
    // The system's own words for a status of connect.
    virtual std::string describe(MIDIStatus status) const = 0;

    static constexpr MIDIStatus alreadyConnected = 1;

    // The client's part of an address: "129" of "129:0".
    static std::string_view clientPart(std::string_view address) noexcept {
        return address.substr(0, address.find(':'));
    }
};

} // namespace varnello
