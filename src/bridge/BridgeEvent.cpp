/*
 * Renders a command payload as a short line for people: MIDI bytes as spaced hex pairs, or else
 * the OSC address, each cut to its limit and marked with an ellipsis when cut.
 */
#include "bridge/BridgeEvent.h"

#include "support/PrefixCharacters.h"

#include <algorithm>

namespace varnello {

std::string shortPayloadText(const TessaroBridgePayload& payload) {
    if (const auto* bytes = payload.midiBytes()) {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string text = "MIDI";
        const std::size_t shown = std::min(bytes->size(), shortPayloadMIDIBytes);
        for (std::size_t i = 0; i < shown; ++i) {
            text += ' ';
            // High nibble first, then low: the byte 0x9C gives "9C".
            text += digits[(*bytes)[i] >> 4];
            text += digits[(*bytes)[i] & 0x0F];
        }
        if (shown < bytes->size()) {
            text += " \u2026";
        }
        return text;
    }
    const std::string& address = *payload.oscAddress();
    std::string shown = prefixCharacters(address, shortPayloadOSCCharacters);
    // A shorter result means the address was cut.
    if (shown.size() < address.size()) {
        shown += "\u2026";
    }
    return "OSC " + shown;
}

} // namespace varnello
