/*
 * Turns a run's results into the two forms the doctor prints. The text form has one line per
 * check, indented advice and a closing tally. The JSON object holds the same fields and counts.
 * Both walk the results in the given order and get their tally from countsOf, so the two forms
 * always agree on the numbers.
 */
#include "app/DoctorReport.h"

namespace varnello {

namespace {

struct Counts {
    int passed = 0;
    int warnings = 0;
    int failed = 0;
};

// One pass over the results. Each verdict adds to exactly one counter, so passed + warnings +
// failed equals results.size(), and an empty list gives three zeros.
Counts countsOf(const std::vector<DoctorResult>& results) {
    Counts counts;
    for (const DoctorResult& result : results) {
        switch (result.finding.verdict) {
        case DoctorVerdict::pass:
            ++counts.passed;
            break;
        case DoctorVerdict::warn:
            ++counts.warnings;
            break;
        case DoctorVerdict::fail:
            ++counts.failed;
            break;
        }
    }
    return counts;
}

} // namespace

std::string doctorReportText(const std::vector<DoctorResult>& results) {
    std::string text;
    for (const DoctorResult& result : results) {
        text += std::string(doctorVerdictName(result.finding.verdict)) + " " + result.name + ": " +
                result.finding.summary + "\n";
        // Advice under a PASS line is left out even when it is set. The five spaces put it under
        // the check name, past the verdict word.
        if (result.finding.verdict != DoctorVerdict::pass && !result.finding.advice.empty()) {
            text += "     " + result.finding.advice + "\n";
        }
    }
    const Counts counts = countsOf(results);
    // Only "warning" changes with its count. For example, 0 fail, 1 warn and 2 pass read "0
    // failed, 1 warning, 2 passed.", while 2 warns read "2 warnings"; "failed" and "passed" need
    // no plural.
    text += std::to_string(counts.failed) + " failed, " + std::to_string(counts.warnings) +
            (counts.warnings == 1 ? " warning, " : " warnings, ") + std::to_string(counts.passed) +
            " passed.\n";
    return text;
}

nlohmann::json doctorReportJson(const std::vector<DoctorResult>& results) {
    nlohmann::json report;
    report["checks"] = nlohmann::json::array();
    for (const DoctorResult& result : results) {
        // Unlike the text form, advice is written for every check, passes included, as an empty
        // string when it is unset.
        report["checks"].push_back({{"name", result.name},
                                    {"result", doctorVerdictName(result.finding.verdict)},
                                    {"summary", result.finding.summary},
                                    {"advice", result.finding.advice}});
    }
    const Counts counts = countsOf(results);
    report["passed"] = counts.passed;
    report["warnings"] = counts.warnings;
    report["failed"] = counts.failed;
    return report;
}

} // namespace varnello
