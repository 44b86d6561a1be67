#pragma once

#include "app/DoctorFinding.h"

#include <vector>

namespace varnello {

// The findings of one run, in the checks' order.
struct DoctorRun {
    std::vector<DoctorResult> results;
    // A check overran its limit and still runs on its thread: the process must end
    // without waiting for it (std::_Exit), as nothing else can stop it.
    bool leftRunning = false;
};

// Runs every check at once, each on a thread of its own, and waits for each at most
// its limit, counted from the start; one that overruns is given its timedOut
// finding and left running. Blocking; any thread.
DoctorRun runDoctorChecks(const std::vector<DoctorCheck>& checks);

// 0 when no check failed, 1 otherwise (warnings do not count).
int doctorExitStatus(const std::vector<DoctorResult>& results) noexcept;

} // namespace varnello
