#pragma once

#include "app/DoctorFinding.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace varnello {

// The doctor's findings as a person reads them: one line per check ("PASS name:
// summary"), the advice of each warning and failure on the line below it, and the
// counts at the end. Thread-safe (pure).
std::string doctorReportText(const std::vector<DoctorResult>& results);

// The same as one JSON object: {"checks": [{"name", "result", "summary", "advice"}],
// "passed", "warnings", "failed"}. Thread-safe (pure).
nlohmann::json doctorReportJson(const std::vector<DoctorResult>& results);

} // namespace varnello
