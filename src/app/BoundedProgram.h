#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varnello {

struct ProgramResult {
    // The exit status; nothing when the program could not be started, was ended by a
    // signal, or ran out of time (it was then killed).
    std::optional<int> status;
    // Its standard output, as far as it came (at most 1 MiB).
    std::string output;
    // Whether it could be started at all, and whether it was killed at the limit.
    bool started = false;
    bool timedOut = false;
};

// Runs an external program (looked up in PATH) for at most `limit`, with standard
// input and error on /dev/null; one still running at the limit is killed by its pid
// and reaped. Blocking; any thread.
ProgramResult runBoundedProgram(const std::vector<std::string>& command,
                                std::chrono::milliseconds limit);

} // namespace varnello
