/*
 * Turns answered commands into CueLine values, formats their answer and the menu's "Last cue"
 * line, and keeps a bounded newest-first list of them.
 */
#include "app/RecentCues.h"

#include "support/PrefixCharacters.h"
#include "support/TimeText.h"

namespace varnello {

std::string CueLine::answerText() const {
    std::string text(wireValue(status));
    // The detail is shown only for a rejected cue; for the others it is ignored.
    if (rejected() && detail) {
        text += ": " + *detail;
    }
    return text;
}

CueLine cueLine(std::chrono::system_clock::time_point time, const CommandAnswered& command) {
    return CueLine{time, command.iPad.value_or(std::string()), shortPayloadText(command.payload),
                   command.status, command.detail};
}

std::string lastCueMenuLine(const CueLine& cue) {
    std::string answer(wireValue(cue.status));
    if (cue.rejected() && cue.detail) {
        const std::string cut = prefixCharacters(*cue.detail, lastCueDetailCharacters);
        // The ellipsis is added only when prefixCharacters actually shortened the detail, which
        // the byte sizes show.
        answer += ": " + cut + (cut.size() < cue.detail->size() ? "\u2026" : "");
    }
    const std::string line = "Last cue " + localTimeOfDay(cue.time, false) + " \u00b7 " +
                             (cue.iPad.empty() ? std::string("(no iPad)") : cue.iPad) + " \u00b7 " +
                             cue.payload + " \u00b7 " + answer;
    // A warning sign in front: refusals stand out in the menu too.
    return cue.rejected() ? "\u26a0 " + line : line;
}

void RecentCues::add(CueLine cue) {
    // Newest goes in front; with capacity 50, the 51st add drops the oldest, so the size stays at
    // 50.
    cues_.push_front(std::move(cue));
    if (cues_.size() > capacity) {
        cues_.pop_back();
    }
}

std::optional<CueLine> RecentCues::last() const {
    if (cues_.empty()) {
        return std::nullopt;
    }
    // A copy of the newest cue, or nullopt before the first one.
    return cues_.front();
}

} // namespace varnello
