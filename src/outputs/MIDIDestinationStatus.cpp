/*
 * Turns a destination's state into the text that people read and into the names that `status
 * --json` prints. Each switch covers every enumerator, so its trailing empty return is reached
 * only for a value outside the enumeration.
 */
#include "outputs/MIDIDestinationStatus.h"

namespace varnello {

std::string midiDestinationStateText(const MIDIDestinationStatus& status) {
    switch (status.state) {
    case MIDIDestinationState::notPresent:
        return "not present";
    case MIDIDestinationState::notConnected:
        return "not connected";
    case MIDIDestinationState::connected:
        return "connected";
    case MIDIDestinationState::refused:
        // Only the refused state carries the system's own words, taken from `refusal`.
        return "refused (" + status.refusal + ")";
    }
    return {};
}

std::string_view midiDestinationStateName(MIDIDestinationState state) noexcept {
    switch (state) {
    case MIDIDestinationState::notPresent:
        return "notPresent";
    case MIDIDestinationState::notConnected:
        return "notConnected";
    case MIDIDestinationState::connected:
        return "connected";
    case MIDIDestinationState::refused:
        return "refused";
    }
    return {};
}

std::string midiDestinationLine(const MIDIDestinationStatus& status) {
    return "MIDI to " + status.name + ": " + midiDestinationStateText(status);
}

} // namespace varnello
