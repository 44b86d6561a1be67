// The doctor's checks of what the bridge uses on this computer: the MIDI systems and
// the named destinations, the OSC destinations, the preferences file and the ledger's
// storage.

#include "app/DoctorChecks.h"
#include "app/LedgerStorageCheck.h"
#include "core/BridgePreferences.h"
#include "core/JsonFilePreferenceStore.h"
#include "outputs/LinuxMIDIPlatformProbe.h"
#include "outputs/MIDIDestinationMatch.h"
#include "outputs/OSCForwarderError.h"
#include "outputs/SystemDatagramNetwork.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace varnello {

namespace {

using namespace std::chrono_literals;

// These general remedies are used only when the probe carries no hint of its own (see adviceFor).
// One is for a closed sequencer, the other for an absent JACK server.
constexpr const char* sequencerAdvice =
    "Load the sequencer: sudo modprobe snd-seq (and put snd-seq in "
    "/etc/modules-load.d/ to keep it).";
constexpr const char* jackAdvice =
    "Start a JACK server (jackd, or PipeWire's JACK layer) before the bridge, or load the "
    "ALSA sequencer: sudo modprobe snd-seq.";

// Builds a fresh BridgePreferences over the file on each call, so every check reads the file as it
// is when the check runs. The store's string callback is a lambda that does nothing.
std::unique_ptr<BridgePreferences> preferencesOf(const DoctorContext& context) {
    return std::make_unique<BridgePreferences>(std::make_unique<JsonFilePreferenceStore>(
        context.preferencesFile, [](const std::string&) {}));
}

// A key of the preferences file as stored, whatever its type; keys that other parts
// of the bridge own are read this way.
std::optional<std::string> storedJsonOf(const DoctorContext& context, std::string_view key) {
    // A temporary store is made per call, so no state is kept between lookups of different keys.
    return JsonFilePreferenceStore(context.preferencesFile, [](const std::string&) {})
        .storedJson(key);
}

std::optional<std::string> runningMIDISystem(const DoctorContext& context) {
    // Returns nothing unless the bridge is running and its status has a "midi" member. A "midi"
    // object without "backend" yields an empty string, which matches neither "alsa" nor "jack" in
    // the judges below.
    if (context.bridge != DoctorContext::Bridge::running || !context.status.contains("midi")) {
        return std::nullopt;
    }
    return context.status["midi"].value("backend", std::string());
}

// ALSA's statuses are -errno; JACK's are its status bits, negated.
std::string statusText(MIDIStatus status, bool jack) {
    if (jack) {
        return "JACK status " + std::to_string(status);
    }
    // ALSA statuses are negative errno values, so negating one gives the errno for strerror. For
    // example, -ENOENT reads as the ENOENT message followed by its negative number.
    return std::string(std::strerror(-status)) + ", " + std::to_string(status);
}

// The remedy the bridge itself would show for the failure, else the general one.
std::string adviceFor(const MIDISystemProbe& probe, const char* general) {
    return probe.hint ? std::string(midiHintText(*probe.hint)) : general;
}

MIDISystemProbe probe(MIDIBackendChoice system) {
    // Every probe goes through the platform object that LinuxMIDIPlatformProbe::system() returns.
    return probeMIDISystem(system, *LinuxMIDIPlatformProbe::system());
}

std::string listOf(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& name : names) {
        // Each name is set in typographic single quotes, and the names are joined by ", ". For
        // example, {"A", "B"} gives ‘A’, ‘B’, and an empty list gives an empty string.
        list += (list.empty() ? "\u2018" : ", \u2018") + name + "\u2019";
    }
    return list;
}

bool resolves(const std::string& host, std::uint16_t port) {
    SystemDatagramNetwork network;
    const auto found = network.resolve(host, std::to_string(port));
    // A host counts as resolving only when the lookup succeeds and returns at least one entry. A
    // failed lookup and an empty result are treated alike.
    return found && !found->empty();
}

} // namespace

// Decides the midi-sequencer verdict. An open sequencer always passes, whatever JACK does.
// Otherwise the result is a failure when the running bridge plays on ALSA, a warning when JACK
// answers, and a failure when neither works.
DoctorFinding judgeSequencer(const MIDISystemProbe& sequencer, const MIDISystemProbe& jack,
                             const std::optional<std::string>& runningSystem) {
    if (sequencer.status == 0) {
        return DoctorFinding::passed("The ALSA sequencer opens; " +
                                     std::to_string(sequencer.inputPorts.size()) +
                                     " of its ports take MIDI in.");
    }
    // ENOENT is singled out as the sequencer device node being absent. Any other nonzero status is
    // spelled out with statusText.
    const std::string missing =
        sequencer.status == -ENOENT
            ? std::string("There is no ALSA sequencer (/dev/snd/seq is missing)")
            : "The ALSA sequencer does not open (" + statusText(sequencer.status, false) + ")";
    // This is tested before the JACK fallback: a bridge that is playing on ALSA is failing now,
    // even if JACK would work.
    if (runningSystem == "alsa") {
        return DoctorFinding::failure(missing + ", yet the bridge plays MIDI on it.",
                                      adviceFor(sequencer, sequencerAdvice));
    }
    if (jack.status == 0) {
        return DoctorFinding::warning(missing + "; MIDI goes through the JACK server instead.",
                                      adviceFor(sequencer, sequencerAdvice));
    }
    return DoctorFinding::failure(missing + ", and no JACK server answers: MIDI cannot be played.",
                                  adviceFor(sequencer, sequencerAdvice));
}

// Mirrors judgeSequencer for JACK. A missing JACK server fails when the running bridge uses JACK.
// It passes with a note when the sequencer opens or the bridge plays on ALSA. It fails when both
// are out.
DoctorFinding judgeJackServer(const MIDISystemProbe& jack, const MIDISystemProbe& sequencer,
                              const std::optional<std::string>& runningSystem) {
    if (jack.status == 0) {
        return DoctorFinding::passed("A JACK server answers; " +
                                     std::to_string(jack.inputPorts.size()) +
                                     " of its ports take MIDI in.");
    }
    const std::string missing = "No JACK server answers (" + statusText(jack.status, true) + ")";
    if (runningSystem == "jack") {
        return DoctorFinding::failure(missing + ", yet the bridge plays MIDI on one.",
                                      adviceFor(jack, jackAdvice));
    }
    // A bridge running on ALSA makes this check pass even when the sequencer probe failed. That
    // failure is then reported only by the midi-sequencer check.
    if (sequencer.status == 0 || runningSystem == "alsa") {
        return DoctorFinding::passed(missing + "; MIDI goes through the ALSA sequencer.");
    }
    return DoctorFinding::failure(missing + ", and the ALSA sequencer does not open either: MIDI "
                                            "cannot be played.",
                                  adviceFor(jack, jackAdvice));
}

// Has three outcomes. An absent key gives an empty list, and a JSON array of strings gives those
// names. Anything else gives nullopt, including text that does not parse and an array holding a
// number.
std::optional<std::vector<std::string>>
midiDestinationNames(const std::optional<std::string>& json) {
    if (!json) {
        return std::vector<std::string>{};
    }
    // With exceptions off, bad JSON parses to a discarded value, which fails the is_array test
    // below instead of throwing.
    const auto value = nlohmann::json::parse(*json, nullptr, false);
    if (!value.is_array() || !std::all_of(value.begin(), value.end(),
                                          [](const auto& entry) { return entry.is_string(); })) {
        return std::nullopt;
    }
    return value.get<std::vector<std::string>>();
}

// Judges the named destinations against a fresh probe's input ports, in this order: unreadable
// preference (warning), none named (pass), system not open (failure), some not found (failure),
// all found (pass).
DoctorFinding judgeMIDIDestinations(const std::optional<std::vector<std::string>>& names,
                                    const std::string& systemName, const MIDISystemProbe& probe) {
    if (!names) {
        return DoctorFinding::warning(
            "The preference midiDestinations is not a list of names: none is connected.",
            "Write it as a list of texts, e.g. \"midiDestinations\": [\"FLUID Synth\"].");
    }
    if (names->empty()) {
        return DoctorFinding::passed("No MIDI destinations are named: the bridge connects its "
                                     "port to nothing by itself.");
    }
    // statusText decodes the status as JACK bits only when systemName is exactly "JACK", so the
    // caller must use that spelling for JACK probes.
    if (probe.status != 0) {
        return DoctorFinding::failure("The named MIDI destinations " + listOf(*names) +
                                          " cannot be looked for: " + systemName +
                                          " does not open (" +
                                          statusText(probe.status, systemName == "JACK") + ").",
                                      "See the midi-sequencer and jack-server checks.");
    }
    std::vector<std::string> absent;
    for (const auto& name : *names) {
        // matchMIDIDestination decides what counts as a match. Every name that fails is collected,
        // not just the first.
        if (!matchMIDIDestination(name, probe.inputPorts)) {
            absent.push_back(name);
        }
    }
    if (!absent.empty()) {
        return DoctorFinding::failure(
            "Not present on " + systemName + ": " + listOf(absent) +
                ": cues for them are not heard until they appear.",
            "Start the program that plays them, or correct the name (varnello-bridge midi list "
            "shows what is offered).");
    }
    return DoctorFinding::passed("Present on " + systemName + ": " + listOf(*names) + ".");
}

// Reads the running bridge's own list of destinations: objects with "name", "state" and, for
// refusals, "line". A missing field reads as an empty string, so an entry without a state lands in
// unconnected.
DoctorFinding judgeRunningMIDIDestinations(const nlohmann::json& destinations,
                                           const std::string& systemName) {
    if (destinations.empty()) {
        return DoctorFinding::passed("No MIDI destinations are named: the bridge connects its "
                                     "port to nothing by itself.");
    }
    std::vector<std::string> connected;
    std::vector<std::string> absent;
    std::vector<std::string> unconnected;
    std::vector<std::string> refused;
    for (const nlohmann::json& destination : destinations) {
        const std::string name = destination.value("name", "");
        const std::string state = destination.value("state", "");
        if (state == "connected") {
            connected.push_back(name);
        } else if (state == "notPresent") {
            absent.push_back(name);
        } else if (state == "refused") {
            // A refused entry is reported by its "line" text, falling back to its name when it has
            // no "line".
            refused.push_back(destination.value("line", name));
        } else {
            unconnected.push_back(name);
        }
    }
    // Only one group is reported, in this precedence: absent, then refused, then unconnected. For
    // example, one absent and one refused destination give only the absent failure.
    if (!absent.empty()) {
        return DoctorFinding::failure(
            "Not present on " + systemName + ": " + listOf(absent) +
                ": cues for them are not heard until they appear.",
            "Start the program that plays them, or correct the name (varnello-bridge midi list "
            "shows what is offered).");
    }
    if (!refused.empty()) {
        std::string lines;
        for (const auto& line : refused) {
            // The refusal lines are joined with "; " and closed with one period.
            lines += (lines.empty() ? "" : "; ") + line;
        }
        return DoctorFinding::failure(lines + ".", "Name a port that takes connections "
                                                   "(varnello-bridge midi list shows them).");
    }
    if (!unconnected.empty()) {
        return DoctorFinding::warning("Present, but not connected while the bridge's MIDI port "
                                      "is not open: " +
                                          listOf(unconnected) + ".",
                                      "See the midi-sequencer and jack-server checks.");
    }
    return DoctorFinding::passed("Connected on " + systemName + ": " + listOf(connected) + ".");
}

// With forwarding off the check passes whatever main.resolved says. The stored destination is
// still shown.
DoctorFinding judgeOSCDestination(bool forwardingEnabled, const OSCLookup& main) {
    const std::string destination = main.host + ":" + std::to_string(main.port);
    if (!forwardingEnabled) {
        return DoctorFinding::passed("OSC forwarding is off (to " + destination + ").");
    }
    if (!main.resolved) {
        // The summary starts with the same message the forwarder's cannotResolve error carries,
        // followed by its consequence.
        return DoctorFinding::failure(OSCForwarderError::cannotResolve(main.host).message() +
                                          " Every OSC cue is refused.",
                                      "Correct the host in OSC-instellingen\u2026, or use its IP "
                                      "address.");
    }
    return DoctorFinding::passed("OSC goes to " + destination + ", which resolves.");
}

// All or nothing. One bad entry, such as a port of 0 or 70000, a port written as text, a missing
// host or a non-object, makes the whole list nullopt. An absent key gives an empty list.
std::optional<std::vector<OSCLookup>> oscBackupEntries(const std::optional<std::string>& json) {
    if (!json) {
        return std::vector<OSCLookup>{};
    }
    const auto value = nlohmann::json::parse(*json, nullptr, false);
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::vector<OSCLookup> entries;
    for (const auto& entry : value) {
        if (!entry.is_object() || !entry.contains("host") || !entry["host"].is_string() ||
            !entry.contains("port") || !entry["port"].is_number_integer() ||
            entry["port"].get<std::int64_t>() < 1 || entry["port"].get<std::int64_t>() > 65535) {
            return std::nullopt;
        }
        // resolved starts false; the osc-backups check fills it in after its lookups.
        entries.push_back(
            {entry["host"].get<std::string>(), entry["port"].get<std::uint16_t>(), false});
    }
    return entries;
}

DoctorFinding judgeOSCBackups(const std::optional<std::vector<OSCLookup>>& backups) {
    if (!backups) {
        return DoctorFinding::warning(
            "The preference oscBackupDestinations is not a list of {\"host\", \"port\"}.",
            "Correct it, or manage the backups with varnello-bridge osc backup.");
    }
    if (backups->empty()) {
        return DoctorFinding::passed("No OSC backup destinations.");
    }
    std::vector<std::string> unresolved;
    for (const auto& backup : *backups) {
        if (!backup.resolved) {
            unresolved.push_back(backup.host);
        }
    }
    // Only the hosts are listed, not their ports, so two entries with the same host show that host
    // twice.
    if (!unresolved.empty()) {
        return DoctorFinding::failure(
            "These OSC backup hosts do not resolve: " + listOf(unresolved) + ".",
            "Correct them, or use their IP addresses.");
    }
    // For example, one entry reads "1 OSC backup destination resolves." and three read "3 OSC
    // backup destinations resolve."
    return DoctorFinding::passed(std::to_string(backups->size()) +
                                 (backups->size() == 1 ? " OSC backup destination resolves."
                                                       : " OSC backup destinations resolve."));
}

// Builds the machine checks in report order, each with its own limit and timeout finding. Every
// lambda holds its own shared_ptr to the context, so a check still running past its limit keeps a
// valid context.
std::vector<DoctorCheck> systemChecks(const std::shared_ptr<const DoctorContext>& context) {
    std::vector<DoctorCheck> checks;
    checks.push_back(
        {"midi-sequencer", 5s,
         [context] {
             // JACK is probed only when the sequencer does not open. Otherwise a default
             // MIDISystemProbe is passed, which judgeSequencer never reads because an open
             // sequencer returns first.
             const auto sequencer = probe(MIDIBackendChoice::alsa);
             return judgeSequencer(sequencer,
                                   sequencer.status == 0 ? MIDISystemProbe{}
                                                         : probe(MIDIBackendChoice::jack),
                                   runningMIDISystem(*context));
         },
         DoctorFinding::failure("The ALSA sequencer did not answer within 5 s.",
                                "Restart the programs that use it, or the computer.")});
    checks.push_back(
        {"jack-server", 5s,
         [context] {
             // Likewise, ALSA is probed only when JACK does not answer; judgeJackServer returns
             // before reading it when JACK answers.
             const auto jack = probe(MIDIBackendChoice::jack);
             return judgeJackServer(
                 jack, jack.status == 0 ? MIDISystemProbe{} : probe(MIDIBackendChoice::alsa),
                 runningMIDISystem(*context));
         },
         DoctorFinding::failure("The JACK server did not answer within 5 s: it hangs.",
                                "Restart it (jackd, or PipeWire: systemctl --user restart "
                                "pipewire).")});
    checks.push_back(
        {"midi-destinations", 5s,
         [context] {
             // names is nullopt for a malformed preference. The running-bridge branch needs names
             // to be present, so a malformed list always takes the probe path and is reported
             // there as a warning.
             const auto names = midiDestinationNames(storedJsonOf(*context, "midiDestinations"));
             // The system the running bridge plays on, else the one it would choose.
             std::string system = runningMIDISystem(*context).value_or("alsa");
             const std::string systemName = system == "jack" ? "JACK" : "the ALSA sequencer";
             // A running bridge keeps its named destinations: its own view says it all.
             if (names && runningMIDISystem(*context) &&
                 context->status.contains("midiDestinations")) {
                 return judgeRunningMIDIDestinations(context->status["midiDestinations"],
                                                     systemName);
             }
             // Probes the running bridge's system, or ALSA when no bridge runs.
             auto found =
                 probe(system == "jack" ? MIDIBackendChoice::jack : MIDIBackendChoice::alsa);
             // Only with no bridge running does a closed ALSA sequencer fall back to JACK, and
             // only if JACK answers. A running bridge's system is never swapped. If JACK fails
             // too, the ALSA probe is judged.
             if (found.status != 0 && !runningMIDISystem(*context)) {
                 if (auto jack = probe(MIDIBackendChoice::jack); jack.status == 0) {
                     found = std::move(jack);
                     system = "jack";
                 }
             }
             // The display name is worked out again because system may have changed to "jack" just
             // above.
             return judgeMIDIDestinations(names, system == "jack" ? "JACK" : "the ALSA sequencer",
                                          found);
         },
         DoctorFinding::failure("Looking for the MIDI destinations did not finish within 5 s.",
                                "See the midi-sequencer and jack-server checks.")});
    checks.push_back(
        {"osc-destination", 5s,
         [context] {
             // The main OSC settings are read through BridgePreferences, whereas the backups below
             // are read as raw stored JSON.
             const auto configuration = preferencesOf(*context)->oscConfiguration();
             OSCLookup main{configuration.host, configuration.port, false};
             // The host is looked up only when forwarding is on. Otherwise resolved stays false,
             // and judgeOSCDestination passes without reading it.
             main.resolved = configuration.isEnabled && resolves(main.host, main.port);
             return judgeOSCDestination(configuration.isEnabled, main);
         },
         DoctorFinding::failure("Looking up the OSC host did not finish within 5 s: every OSC "
                                "cue would wait for it.",
                                "Use the host's IP address, or mend this computer's name "
                                "service (resolvectl status).")});
    checks.push_back(
        {"osc-backups", 5s,
         [context] {
             // Lookups run one after another under a single 5 s limit, so several slow hosts
             // together can end in the timedOut finding. A malformed list does no lookups at all.
             auto backups = oscBackupEntries(storedJsonOf(*context, "oscBackupDestinations"));
             if (backups) {
                 for (auto& backup : *backups) {
                     backup.resolved = resolves(backup.host, backup.port);
                 }
             }
             return judgeOSCBackups(backups);
         },
         DoctorFinding::failure("Looking up the OSC backup hosts did not finish within 5 s.",
                                "Use their IP addresses, or mend this computer's name service "
                                "(resolvectl status).")});
    checks.push_back(
        {"preferences", 2s,
         [context] {
             const auto preferences = preferencesOf(*context);
             const std::string file = "\u2018" + context->preferencesFile.string() + "\u2019";
             // A damaged file is reported first, and its own text leads the finding.
             if (const auto damage = preferences->damage()) {
                 return DoctorFinding::failure(*damage + " A fixed iPadPort is lost with it: the "
                                                         "system chooses the port.",
                                               "Mend the file, or move it away and set OSC again "
                                               "from the menu: " +
                                                   file);
             }
             try {
                 // Called only to see whether it throws: an invalid stored port throws, and that
                 // message leads the failure.
                 preferences->iPadPort();
             } catch (const std::exception& error) {
                 return DoctorFinding::failure(
                     std::string(error.what()) + " The bridge does not start with it.",
                     "Write a port from 1 to 65535 there, or remove the key: " + file);
             }
             // A file that does not exist passes too, because the defaults apply.
             return DoctorFinding::passed(std::filesystem::exists(context->preferencesFile)
                                              ? file + " reads well."
                                              : "No preferences file yet: the defaults apply.");
         },
         DoctorFinding::failure("Reading the preferences did not finish within 2 s.",
                                "Check the disk that holds them.")});
    checks.push_back({"ledger-storage", 3s,
                      [context] { return checkLedgerStorage(context->ledgerFolder); },
                      DoctorFinding::failure("Finding what holds the ledger's folder did not "
                                             "finish within 3 s.",
                                             "Check the file system that holds it.")});
    // This check has the longest limit of the list (15 s). Because deadlines count from one start,
    // it sets the length of a run in which it overruns.
    checks.push_back({"ledger-sync", 15s,
                      [context] { return checkLedgerSync(context->ledgerFolder); },
                      DoctorFinding::failure("Five durable replaces in the ledger's folder did not "
                                             "finish within 15 s: a sync stalls for seconds.",
                                             "Put the ledger on another disk (XDG_DATA_HOME), "
                                             "and check this one with smartctl.")});
    return checks;
}

// Bridge checks come first, then these machine checks. This order is the order of the results and
// of the report.
std::vector<DoctorCheck> doctorChecks(const std::shared_ptr<const DoctorContext>& context) {
    auto checks = bridgeChecks(context);
    auto more = systemChecks(context);
    checks.insert(checks.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
    return checks;
}

} // namespace varnello
