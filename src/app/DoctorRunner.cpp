/*
 * Runs the doctor's checks in parallel, each with its own time limit, turns the results into an
 * exit status, and names the verdicts. runDoctorChecks starts one detached thread per check, and
 * each thread writes into its own shared Slot. The calling thread then collects the slots in
 * order, waiting on each until that check's deadline. All deadlines count from one start time, so
 * the whole run takes about as long as the largest limit, not the sum of the limits.
 */
#include "app/DoctorRunner.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace varnello {

namespace {

using Clock = std::chrono::steady_clock;

// Where a check's thread leaves its finding; shared, so that a thread that outlives
// the run finds it still there.
struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<DoctorFinding> finding;
};

} // namespace

std::string_view doctorVerdictName(DoctorVerdict verdict) noexcept {
    switch (verdict) {
    case DoctorVerdict::pass:
        return "PASS";
    case DoctorVerdict::warn:
        return "WARN";
    case DoctorVerdict::fail:
        return "FAIL";
    }
    // Reached only for a value outside the three enumerators, which is then named as a failure.
    return "FAIL";
}

DoctorRun runDoctorChecks(const std::vector<DoctorCheck>& checks) {
    const auto start = Clock::now();
    std::vector<std::shared_ptr<Slot>> slots;
    for (const DoctorCheck& check : checks) {
        auto slot = std::make_shared<Slot>();
        slots.push_back(slot);
        // The lambda captures the check's function by value and the Slot by shared_ptr. The thread
        // therefore needs nothing from the caller's vector, which may be gone before an
        // overrunning check ends.
        std::thread([slot, run = check.run] {
            DoctorFinding finding;
            try {
                finding = run();
            } catch (const std::exception& error) {
                // A std::exception thrown by the check becomes a failed finding that carries its
                // what() text.
                finding = DoctorFinding::failure(
                    std::string("The check could not be made: ") + error.what(),
                    "Run it again; if it fails again, report it with this line.");
            }
            // Storing the finding and notifying under the lock keeps the waiter from missing the
            // wake-up between its predicate test and its wait.
            std::lock_guard lock(slot->mutex);
            slot->finding = std::move(finding);
            slot->done.notify_all();
        }).detach();
    }
    DoctorRun run;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        Slot& slot = *slots[i];
        std::unique_lock lock(slot.mutex);
        // Deadlines are absolute. With limits of 5 s and 15 s, a check reached 4 s into the run
        // gets only 1 s more, not 5 s. The predicate also catches a finding stored before the wait
        // began, and after a spurious wake-up.
        if (slot.done.wait_until(lock, start + checks[i].limit,
                                 [&slot] { return slot.finding.has_value(); })) {
            run.results.push_back({checks[i].name, *slot.finding});
        } else {
            run.results.push_back({checks[i].name, checks[i].timedOut});
            // The detached thread still holds the Slot through its own shared_ptr, so a late write
            // lands in memory that still exists.
            run.leftRunning = true;
        }
    }
    return run;
}

int doctorExitStatus(const std::vector<DoctorResult>& results) noexcept {
    // Only a fail verdict counts; an empty list gives 0.
    return std::any_of(results.begin(), results.end(),
                       [](const DoctorResult& result) {
                           return result.finding.verdict == DoctorVerdict::fail;
                       })
               ? 1
               : 0;
}

} // namespace varnello
