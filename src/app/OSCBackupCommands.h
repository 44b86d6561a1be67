#pragma once

#include "core/BridgePreferences.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace varnello {

// What `varnello-bridge osc backup add|remove HOST:PORT` and `osc backup list`
// do, apart from reaching the bridge: a running bridge makes the change itself
// (it is asked over the session bus), otherwise the command makes it in the
// preferences file. Main thread.

enum class OSCBackupChange { add, remove };

// Reads HOST:PORT by the preferences' rules and adds or removes that backup.
// The preferences' refusal text when it is refused; nothing when it was done.
std::optional<std::string> changeOSCBackups(BridgePreferences& preferences, OSCBackupChange change,
                                            const std::string& text);

// What the command prints when the change was made: "Backup 10.0.0.2:53000
// added." and, when no bridge runs, that it applies from its next start. `text`
// must have been accepted.
std::string oscBackupChangedLines(OSCBackupChange change, const std::string& text,
                                  bool bridgeRunning);

// The backups as stored, one line each, then the entries left out.
std::string storedOSCBackupLines(const OSCBackupList& list);

// The backups of a running bridge from its status report, with their states and
// counts, then the entries left out. Throws nlohmann::json::exception for a
// report of another shape.
std::string runningOSCBackupLines(const nlohmann::json& report);

} // namespace varnello
