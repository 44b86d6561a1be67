#pragma once

#include "bridge/BridgeEvent.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace varnello {

// One cue as the window's list and the menu show it. A plain value; thread-safe.
struct CueLine {
    std::chrono::system_clock::time_point time;
    // The iPad's display name; empty when the command came from no iPad.
    std::string iPad;
    // "MIDI 90 3C 64", "OSC /cue/12/go".
    std::string payload;
    TessaroBridgeAckStatus status = TessaroBridgeAckStatus::accepted;
    std::optional<std::string> detail;

    bool rejected() const noexcept { return status == TessaroBridgeAckStatus::rejected; }
    // "accepted", "duplicate", "rejected: <detail>".
    std::string answerText() const;

    friend bool operator==(const CueLine&, const CueLine&) = default;
};

// The cue of an answered command, arrived at `time`.
CueLine cueLine(std::chrono::system_clock::time_point time, const CommandAnswered& command);

// The menu's line for the last cue: "Last cue 23:40:01 · Stage Left · OSC /cue/12/go ·
// accepted", a rejected one marked at the start and its detail cut to
// lastCueDetailCharacters.
inline constexpr std::size_t lastCueDetailCharacters = 60;
std::string lastCueMenuLine(const CueLine& cue);

// The last `capacity` cues, newest first. Main thread only.
class RecentCues {
public:
    static constexpr std::size_t capacity = 50;

    void add(CueLine cue);
    const std::deque<CueLine>& newestFirst() const noexcept { return cues_; }
    std::optional<CueLine> last() const;

private:
    std::deque<CueLine> cues_;
};

} // namespace varnello
