/*
 * Turns a bridge's runtime snapshot into one JSON report, and turns such a report back into plain
 * status lines. bridgeStatusReport writes the keys that bridgeStatusLines and oscBackupStatusLine
 * later read, so a key renamed in one place must be renamed in the others. The line renderer also
 * reads keys the builder here never writes ("iPadsUnknown", "iPads"). It falls back to defaults
 * when "oscBackups", "oscBackupProblems", "midiDestinations" or the MIDI "state" are absent. One
 * table of MIDI state names serves both directions, so a name written by midiStateName is read
 * back by midiStateNamed.
 */
#include "app/BridgeStatusReport.h"

#include "app/OperatorText.h"

#include <utility>

namespace varnello {

namespace {

// Every enumerator has a case. The return after the switch only covers a value outside them, such
// as an integer cast to the enum, and reports it as resolving.
const char* stateName(OSCBackupState::Case state) noexcept {
    switch (state) {
    case OSCBackupState::Case::resolving:
        return "resolving";
    case OSCBackupState::Case::sending:
        return "sending";
    case OSCBackupState::Case::notResolved:
        return "notResolved";
    case OSCBackupState::Case::sendFailed:
        return "sendFailed";
    }
    return "resolving";
}

// One backup as a JSON object. "error" is JSON null when the state carries no error, and the
// "refused" count comes from failedCount. The line text depends on whether forwarding is on, so
// that flag is passed through.
nlohmann::json backupReport(const OSCBackupStatus& backup, bool forwardingEnabled) {
    const auto& error = backup.state.error();
    return {{"line", oscBackupLine(backup, forwardingEnabled)},
            {"host", backup.destination.host},
            {"port", backup.destination.port},
            {"state", stateName(backup.state.kind())},
            {"error", error ? nlohmann::json(error->message()) : nlohmann::json()},
            {"sent", backup.sentCount},
            {"refused", backup.failedCount},
            {"skipped", backup.skippedCount}};
}

// The MIDI output's states as the report spells them.
constexpr std::pair<MIDIConnectionState, const char*> midiStateNames[] = {
    {MIDIConnectionState::connected, "connected"},
    {MIDIConnectionState::notOpened, "notOpened"},
    {MIDIConnectionState::lost, "lost"},
};

// A linear search of the table. A state missing from it is reported as "connected", the same
// default midiStateNamed falls back to.
const char* midiStateName(MIDIConnectionState state) {
    for (const auto& [known, name] : midiStateNames) {
        if (known == state) {
            return name;
        }
    }
    return "connected";
}

// A report without the field (from a bridge of before) had a connected port.
MIDIConnectionState midiStateNamed(const nlohmann::json& midi) {
    // Both a missing "state" key and a name not in the table read as connected.
    const std::string name = midi.value("state", "connected");
    for (const auto& [state, known] : midiStateNames) {
        if (name == known) {
            return state;
        }
    }
    return MIDIConnectionState::connected;
}

} // namespace

// Always returns an array, empty when there are no destinations. "address" appears only when one
// was found and "refusal" only in the refused state, so readers must treat both as optional.
nlohmann::json midiDestinationsReport(const MIDIDestinationsView& view) {
    nlohmann::json destinations = nlohmann::json::array();
    for (const MIDIDestinationStatus& destination : view.destinations) {
        nlohmann::json entry = {{"name", destination.name},
                                {"state", std::string(midiDestinationStateName(destination.state))},
                                {"line", midiDestinationLine(destination)}};
        if (!destination.address.empty()) {
            entry["address"] = destination.address;
        }
        if (destination.state == MIDIDestinationState::refused) {
            entry["refusal"] = destination.refusal;
        }
        destinations.push_back(std::move(entry));
    }
    return destinations;
}

nlohmann::json bridgeStatusReport(const std::optional<BridgeRuntimeSnapshot>& snapshot,
                                  const std::optional<std::string>& launchError,
                                  MIDIBackendChoice midi,
                                  const std::optional<PreferencesDamage>& damage,
                                  const std::optional<std::vector<InterfaceAddress>>& addresses) {
    nlohmann::json report;
    // Without a snapshot the report holds only "startupError", with "unknown" when no launch error
    // was given. bridgeStatusLines checks for that key first and prints nothing else.
    if (!snapshot) {
        report["startupError"] = launchError.value_or("unknown");
        return report;
    }
    const OSCForwardingConfiguration& osc = snapshot->oscConfiguration;
    report["bridgeID"] = snapshot->identity.id;
    report["state"] = snapshot->serverState.statusText();
    if (damage) {
        report["preferencesDamaged"] = {{"line", damage->line}, {"detail", damage->detail}};
    }
    if (snapshot->serverState.kind() == BridgeServerState::Case::ready) {
        report["iPadPort"] = snapshot->serverState.port();
    }
    // Addresses are listed only when they were supplied and the server is ready, because the port
    // shown with each exists only then. A supplied but empty list still writes an empty array,
    // which the lines turn into the no-addresses text. An absent list writes no key, so no heading
    // is printed.
    if (addresses && snapshot->serverState.kind() == BridgeServerState::Case::ready) {
        const std::uint16_t port = snapshot->serverState.port();
        report["addresses"] = nlohmann::json::array();
        for (const InterfaceAddress& address : *addresses) {
            report["addresses"].push_back({{"interface", address.interfaceName},
                                           {"address", address.address},
                                           {"port", port},
                                           {"text", addressToType(address, port)}});
        }
    }
    report["iPadsConnected"] = snapshot->connectedClientCount;
    report["osc"] = {{"line", oscDestinationText(osc)},
                     {"enabled", osc.isEnabled},
                     {"host", osc.host},
                     {"port", osc.port}};
    report["oscBackups"] = nlohmann::json::array();
    for (const OSCBackupStatus& backup : snapshot->oscBackups) {
        report["oscBackups"].push_back(backupReport(backup, osc.isEnabled));
    }
    report["oscBackupProblems"] = snapshot->oscBackupProblems;
    const MIDIOutputStatus& output = snapshot->midi;
    report["midi"] = {{"backend", std::string(midiBackendChoiceName(midi))},
                      {"port", "Varnello Bridge"},
                      {"state", midiStateName(output.state)}};
    // A connected output reports its description. Otherwise it reports the failure's message, and
    // the hint only alongside a failure. An unconnected output with no failure gets neither.
    if (output.state == MIDIConnectionState::connected) {
        report["midi"]["description"] = output.description;
    } else if (output.failure) {
        report["midi"]["error"] = output.failure->message();
        if (output.hint) {
            report["midi"]["hint"] = std::string(midiHintText(*output.hint));
        }
    }
    report["midiDestinations"] = midiDestinationsReport(snapshot->midiDestinations);
    // The percent is taken from the ledger fill as computed there; bridgeStatusLines reads all
    // three values back as integers.
    report["ledger"] = {{"insertions", snapshot->ledgerFill.insertionCount},
                        {"maximum", snapshot->ledgerFill.maximumInsertions},
                        {"percent", snapshot->ledgerFill.percent()}};
    return report;
}

// Reads with at(), so a missing key throws nlohmann::json::out_of_range. The three counters are
// appended to the stored line in a fixed order: sent, refused, skipped.
std::string oscBackupStatusLine(const nlohmann::json& backup) {
    return backup.at("line").get<std::string>() + " (cues sent " +
           std::to_string(backup.at("sent").get<std::uint64_t>()) + ", refused " +
           std::to_string(backup.at("refused").get<std::uint64_t>()) + ", skipped " +
           std::to_string(backup.at("skipped").get<std::uint64_t>()) + ")";
}

std::string bridgeStatusLines(const nlohmann::json& report) {
    // A start-up error report has no other keys, so it is handled alone and ends the output.
    if (report.contains("startupError")) {
        return "Startup error: " + report["startupError"].get<std::string>() + "\n";
    }
    std::string lines = report["state"].get<std::string>() + "\n";
    if (report.contains("preferencesDamaged")) {
        const nlohmann::json& damage = report["preferencesDamaged"];
        lines +=
            damage["line"].get<std::string>() + "\n  " + damage["detail"].get<std::string>() + "\n";
    }
    if (report.contains("addresses")) {
        if (report["addresses"].empty()) {
            lines += std::string(operatorText(OperatorText::noAddresses)) + "\n";
        } else {
            lines += std::string(operatorText(OperatorText::addressesHeading)) + "\n";
            for (const nlohmann::json& address : report["addresses"]) {
                lines += "  " + address["text"].get<std::string>() + "\n";
            }
        }
    }
    // bridgeStatusReport never writes "iPadsUnknown" or "iPads". When a report carries them, the
    // unknown reason replaces the count, and the names are listed indented below it.
    if (report.contains("iPadsUnknown")) {
        lines +=
            "iPads connected: not known now (" + report["iPadsUnknown"].get<std::string>() + ")\n";
    } else {
        lines += connectedClientsText(report["iPadsConnected"].get<std::int64_t>()) + "\n";
    }
    if (report.contains("iPads")) {
        for (const nlohmann::json& name : report["iPads"]) {
            lines += "  " + name.get<std::string>() + "\n";
        }
    }
    const nlohmann::json& osc = report["osc"];
    lines += osc["line"].get<std::string>() +
             (osc["enabled"].get<bool>() ? " (forwarding on)\n" : " (forwarding off)\n");
    // value() with an empty-array default lets a report without these keys still render, with no
    // lines for them.
    for (const nlohmann::json& backup : report.value("oscBackups", nlohmann::json::array())) {
        lines += oscBackupStatusLine(backup) + "\n";
    }
    for (const nlohmann::json& problem :
         report.value("oscBackupProblems", nlohmann::json::array())) {
        lines += problem.get<std::string>() + "\n";
    }
    const nlohmann::json& midi = report["midi"];
    lines += "MIDI: " + midi["backend"].get<std::string>() + ", port \u201c" +
             midi["port"].get<std::string>() + "\u201d\n";
    // midiProblemLines decides which MIDI problem lines appear from the state, error and hint. A
    // missing error or hint arrives as an empty string.
    for (const std::string& line :
         midiProblemLines(midiStateNamed(midi), midi.value("error", ""), midi.value("hint", ""))) {
        lines += line + "\n";
    }
    if (report.contains("midiDestinations")) {
        for (const nlohmann::json& destination : report["midiDestinations"]) {
            lines += destination["line"].get<std::string>() + "\n";
        }
    }
    const nlohmann::json& ledger = report["ledger"];
    // With insertions 150, maximum 1000 and percent 15 this yields "Command ledger: 150 of 1000
    // insertions (15%)".
    lines += "Command ledger: " + std::to_string(ledger["insertions"].get<std::int64_t>()) +
             " of " + std::to_string(ledger["maximum"].get<std::int64_t>()) + " insertions (" +
             std::to_string(ledger["percent"].get<int>()) + "%)\n";
    return lines;
}

} // namespace varnello
