#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace varnello {

// How one check of `varnello-bridge doctor` came out.
enum class DoctorVerdict { pass, warn, fail };

// "PASS", "WARN", "FAIL".
std::string_view doctorVerdictName(DoctorVerdict verdict) noexcept;

// What a check found, in one line, and what to do about it, in one line (empty when
// nothing needs doing). A plain value; thread-safe.
struct DoctorFinding {
    DoctorVerdict verdict = DoctorVerdict::pass;
    std::string summary;
    std::string advice;

    static DoctorFinding passed(std::string summary) {
        return {DoctorVerdict::pass, std::move(summary), {}};
    }
    static DoctorFinding warning(std::string summary, std::string advice) {
        return {DoctorVerdict::warn, std::move(summary), std::move(advice)};
    }
    static DoctorFinding failure(std::string summary, std::string advice) {
        return {DoctorVerdict::fail, std::move(summary), std::move(advice)};
    }

    friend bool operator==(const DoctorFinding&, const DoctorFinding&) = default;
};

// One named check: what it runs, how long it may take, and what it says when it
// takes longer (a hung resolver or daemon fails its check, not the run).
struct DoctorCheck {
    // Stable, for scripts: "avahi-daemon", "ledger-storage".
    std::string name;
    std::chrono::milliseconds limit{5000};
    // Runs on a thread of its own; an exception is a failure of the check.
    std::function<DoctorFinding()> run;
    DoctorFinding timedOut;
};

// A check's name with its finding.
struct DoctorResult {
    std::string name;
    DoctorFinding finding;

    friend bool operator==(const DoctorResult&, const DoctorResult&) = default;
};

} // namespace varnello
