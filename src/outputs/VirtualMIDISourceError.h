#pragma once

#include "support/TypedError.h"

#include <cstdint>
#include <string>
#include <utility>

namespace varnello {

enum class VirtualMIDISourceErrorCode { coreMIDI };

// What a VirtualMIDISourceError's text names.
struct VirtualMIDISourceErrorValues {
    std::string operation;
    std::int32_t status = 0;

    friend bool operator==(const VirtualMIDISourceErrorValues&,
                           const VirtualMIDISourceErrorValues&) = default;
};

// Why the virtual MIDI source could not be created or could not emit. The
// status is the MIDI system's signed code (ALSA's -errno, or a fixed negative
// JACK code). Thread-safe (a plain value).
class VirtualMIDISourceError : public TypedError<VirtualMIDISourceError, VirtualMIDISourceErrorCode,
                                                 VirtualMIDISourceErrorValues> {
public:
    static VirtualMIDISourceError coreMIDI(std::string operation, std::int32_t status);

    const std::string& operation() const noexcept { return values().operation; }
    std::int32_t status() const noexcept { return values().status; }

private:
    friend TypedError;

    VirtualMIDISourceError(Code code, Values values) : TypedError(code, std::move(values)) {}
    static std::string describe(Code code, const Values& values);
};

} // namespace varnello
