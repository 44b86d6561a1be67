#pragma once

#include "bridge/BridgeEvent.h"

#include <nlohmann/json.hpp>
#include <string>

namespace varnello {

// The bridge's events as `varnello-bridge monitor` shows them: one JSON object
// each, as the bridge sends them over the session bus and `monitor --json` prints
// them, and one line for people, made from that object. The field names are
// stable (the manual page lists them under MONITOR EVENTS); every kind of event
// has its name, fields and line here and nowhere else. Thread-safe (pure
// functions).

// {"event": <kind>, "time": <UTC with milliseconds>, ...the kind's fields}.
nlohmann::ordered_json monitorEventJson(const BridgeEvent& event);

// "23:40:01.123  command       Stage Left  …": the time of day on this computer's
// clock, the kind, what happened. An object of a kind this program does not know
// (from a newer bridge) is shown as its JSON.
std::string monitorEventLine(const nlohmann::json& event);

} // namespace varnello
