#pragma once

#include "support/TypedError.h"

#include <cstdint>
#include <string>

namespace varnello {

enum class TessaroBridgeWireErrorCode {
    invalidProtocolVersion,
    invalidIdentity,
    invalidDisplayName,
    emptyCapabilities,
    emptyMIDIMessage,
    invalidMIDIStatus,
    invalidMIDILength,
    invalidMIDIDataByte,
    midiMessageTooLong,
    invalidOSCAddress,
    oscAddressTooLong,
    frameTooLarge,
    malformedFrame,
    agentPayloadTooLarge,
};

// What a TessaroBridgeWireError's text names; 0 for a case that does not.
struct TessaroBridgeWireErrorValues {
    std::int64_t version = 0;
    std::int64_t expected = 0;
    std::int64_t actual = 0;
    std::int64_t maximum = 0;
    std::uint64_t size = 0;

    friend bool operator==(const TessaroBridgeWireErrorValues&,
                           const TessaroBridgeWireErrorValues&) = default;
};

// A broken rule of the wire protocol: a bad hello, command payload, agent
// request or response, or frame. Its message reaches peers (as the detail of a
// rejected acknowledgement), so every text is fixed. A plain value. Thread-safe.
class TessaroBridgeWireError : public TypedError<TessaroBridgeWireError, TessaroBridgeWireErrorCode,
                                                 TessaroBridgeWireErrorValues> {
public:
    static TessaroBridgeWireError invalidProtocolVersion(std::int64_t version);
    static TessaroBridgeWireError invalidIdentity();
    static TessaroBridgeWireError invalidDisplayName();
    static TessaroBridgeWireError emptyCapabilities();
    static TessaroBridgeWireError emptyMIDIMessage();
    static TessaroBridgeWireError invalidMIDIStatus();
    static TessaroBridgeWireError invalidMIDILength(std::int64_t expected, std::int64_t actual);
    static TessaroBridgeWireError invalidMIDIDataByte();
    static TessaroBridgeWireError midiMessageTooLong(std::int64_t maximum, std::int64_t actual);
    static TessaroBridgeWireError invalidOSCAddress();
    static TessaroBridgeWireError oscAddressTooLong();
    static TessaroBridgeWireError frameTooLarge(std::uint64_t size);
    static TessaroBridgeWireError malformedFrame();
    static TessaroBridgeWireError agentPayloadTooLarge(std::int64_t maximum, std::int64_t actual);

    // The associated values; 0 for a case that does not carry them.
    std::int64_t version() const noexcept { return values().version; }
    std::int64_t expected() const noexcept { return values().expected; }
    std::int64_t actual() const noexcept { return values().actual; }
    std::int64_t maximum() const noexcept { return values().maximum; }
    std::uint64_t size() const noexcept { return values().size; }

private:
    friend TypedError;

    TessaroBridgeWireError(Code code, Values values) : TypedError(code, values) {}
    static std::string describe(Code code, const Values& values);
};

} // namespace varnello
