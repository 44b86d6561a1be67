#pragma once

#include "outputs/OSCForwarderError.h"

#include <cstdint>
#include <optional>
#include <string>

namespace varnello {

// What a backup destination is doing, as the operator sees it. A plain value,
// equal when the case and its error are. Thread-safe.
class OSCBackupState {
public:
    enum class Case {
        resolving,   // its first lookup has not finished: cues skip it
        sending,     // cues go to it
        notResolved, // its host was not found: cues skip it until it is
        sendFailed,  // the last send to it failed, or it refused an earlier cue
    };

    static OSCBackupState resolving();
    static OSCBackupState sending();
    static OSCBackupState notResolved(std::string host);
    static OSCBackupState sendFailed(std::int32_t errorNumber);

    Case kind() const noexcept { return kind_; }
    // The OSC forwarder's error that says why: cannotResolve or sendFailed.
    const std::optional<OSCForwarderError>& error() const noexcept { return error_; }
    // notResolved or sendFailed.
    bool isFailing() const noexcept;

    // "sending", "resolving…", "not resolved: Could not find OSC host ‘x’.",
    // "last send failed: Could not send the OSC message over UDP (errno 111).".
    std::string text() const;

    friend bool operator==(const OSCBackupState&, const OSCBackupState&) = default;

private:
    OSCBackupState(Case kind, std::optional<OSCForwarderError> error);

    Case kind_;
    std::optional<OSCForwarderError> error_;
};

} // namespace varnello
