/*
 * Builds the wire-protocol errors. Each static factory pairs one code with only the values its
 * message names, leaving the rest of the values struct at 0, and describe turns a code and those
 * values into text. Only the version, MIDI length and sequence limit, frame size and agent payload
 * cases put numbers in the text; the other cases return constant sentences. The constructor is
 * private, so callers outside the class build errors through these factories.
 */
#include "protocol/TessaroBridgeWireError.h"

namespace varnello {

// Chooses the text by code; each case reads only the fields its factory sets, so the zero defaults
// of the others never appear.
std::string TessaroBridgeWireError::describe(Code code, const Values& values) {
    switch (code) {
    case Code::invalidProtocolVersion:
        // Example: invalidProtocolVersion(3) yields "Unsupported Varnello Bridge protocol version
        // 3."
        return "Unsupported Varnello Bridge protocol version " + std::to_string(values.version) +
               ".";
    case Code::invalidIdentity:
        return "The Bridge identity is invalid.";
    case Code::invalidDisplayName:
        return "The Bridge name is invalid.";
    case Code::emptyCapabilities:
        return "The Bridge must offer at least one output capability.";
    case Code::emptyMIDIMessage:
        return "The MIDI message is empty.";
    case Code::invalidMIDIStatus:
        // The bounds are written in hexadecimal without a prefix, 0x80 through 0xEF.
        return "The MIDI status byte must be between 80 and EF.";
    case Code::invalidMIDILength:
        // Example: invalidMIDILength(3, 2) yields "The MIDI message requires 3 bytes, but contains
        // 2."
        return "The MIDI message requires " + std::to_string(values.expected) +
               " bytes, but contains " + std::to_string(values.actual) + ".";
    case Code::invalidMIDIDataByte:
        return "MIDI data bytes must be between 00 and 7F.";
    case Code::midiMessageTooLong:
        return "The MIDI sequence allows at most " + std::to_string(values.maximum) +
               " bytes, but contains " + std::to_string(values.actual) + ".";
    case Code::invalidOSCAddress:
        return "The OSC address is invalid.";
    case Code::oscAddressTooLong:
        return "The OSC address is too long.";
    case Code::frameTooLarge:
        // size is unsigned 64-bit, unlike the other fields, so a large frame length prints without
        // turning negative.
        return "The Bridge frame of " + std::to_string(values.size) + " bytes is too large.";
    case Code::malformedFrame:
        return "The Bridge frame is invalid.";
    case Code::agentPayloadTooLarge:
        return "The AgentAPI payload allows at most " + std::to_string(values.maximum) +
               " bytes, but contains " + std::to_string(values.actual) + ".";
    }
    // Reached only for a code value outside the enumerators; gives an empty message.
    return {};
}

TessaroBridgeWireError TessaroBridgeWireError::invalidProtocolVersion(std::int64_t version) {
    return TessaroBridgeWireError(Code::invalidProtocolVersion, {.version = version});
}

TessaroBridgeWireError TessaroBridgeWireError::invalidIdentity() {
    // A case with no values leaves every field at 0, equal to a default-constructed values struct.
    return TessaroBridgeWireError(Code::invalidIdentity, {});
}

TessaroBridgeWireError TessaroBridgeWireError::invalidDisplayName() {
    return TessaroBridgeWireError(Code::invalidDisplayName, {});
}

TessaroBridgeWireError TessaroBridgeWireError::emptyCapabilities() {
    return TessaroBridgeWireError(Code::emptyCapabilities, {});
}

TessaroBridgeWireError TessaroBridgeWireError::emptyMIDIMessage() {
    return TessaroBridgeWireError(Code::emptyMIDIMessage, {});
}

TessaroBridgeWireError TessaroBridgeWireError::invalidMIDIStatus() {
    return TessaroBridgeWireError(Code::invalidMIDIStatus, {});
}

TessaroBridgeWireError TessaroBridgeWireError::invalidMIDILength(std::int64_t expected,
                                                                 std::int64_t actual) {
    return TessaroBridgeWireError(Code::invalidMIDILength,
                                  {.expected = expected, .actual = actual});
}

TessaroBridgeWireError TessaroBridgeWireError::invalidMIDIDataByte() {
    return TessaroBridgeWireError(Code::invalidMIDIDataByte, {});
}

TessaroBridgeWireError TessaroBridgeWireError::midiMessageTooLong(std::int64_t maximum,
                                                                  std::int64_t actual) {
    // Designated initializers must follow declaration order, so actual comes before maximum here
    // even though the parameters are given maximum first.
    return TessaroBridgeWireError(Code::midiMessageTooLong, {.actual = actual, .maximum = maximum});
}

TessaroBridgeWireError TessaroBridgeWireError::invalidOSCAddress() {
    return TessaroBridgeWireError(Code::invalidOSCAddress, {});
}

TessaroBridgeWireError TessaroBridgeWireError::oscAddressTooLong() {
    return TessaroBridgeWireError(Code::oscAddressTooLong, {});
}

TessaroBridgeWireError TessaroBridgeWireError::frameTooLarge(std::uint64_t size) {
    return TessaroBridgeWireError(Code::frameTooLarge, {.size = size});
}

TessaroBridgeWireError TessaroBridgeWireError::malformedFrame() {
    return TessaroBridgeWireError(Code::malformedFrame, {});
}

TessaroBridgeWireError TessaroBridgeWireError::agentPayloadTooLarge(std::int64_t maximum,
                                                                    std::int64_t actual) {
    return TessaroBridgeWireError(Code::agentPayloadTooLarge,
                                  {.actual = actual, .maximum = maximum});
}

} // namespace varnello
