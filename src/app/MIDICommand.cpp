/*
 * Carries out the midi subcommand. It first asks the bridge of this session over the session bus;
 * only when none is registered does it open the MIDI system once and edit the preferences file
 * itself. The bridge's answers are JSON objects, and they are printed through the same text
 * functions as the offline results. After a connect of a name that a port answers to, it polls the
 * bridge until that destination is connected or refused, or until settleLimit passes. Errors go to
 * stderr with the program's prefix.
 */
#include "app/MIDICommand.h"

#include "app/DBusDesktopNotifier.h"
#include "app/MIDIDestinationReport.h"
#include "app/OperatorText.h"
#include "app/SessionBusService.h"
#include "core/BridgePreferencesError.h"
#include "core/JsonFilePreferenceStore.h"
#include "outputs/MIDIBackendChoice.h"

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

namespace varnello {
namespace {

using namespace std::chrono_literals;

// How long a change is awaited before its destination's state is told.
constexpr auto settleLimit = 2s;

// fputs adds no newline, so each text carries its own.
void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
}

// Always returns 1, so callers can end with `return refuse(...)`.
int refuse(const std::string& text) {
    std::fprintf(stderr, "varnello-bridge: %s\n", text.c_str());
    return 1;
}

// Problems the store reports are printed to stderr, one per line.
BridgePreferences preferencesFile() {
    return BridgePreferences(std::make_unique<JsonFilePreferenceStore>(
        JsonFilePreferenceStore::defaultFile(),
        [](const std::string& problem) { std::fprintf(stderr, "%s\n", problem.c_str()); }));
}

// The ports of the chosen MIDI system (for auto: the ALSA sequencer, else a
// JACK server), looked at once; nothing when none can be seen.
std::optional<std::pair<std::string, std::vector<MIDIPatchbay::Port>>>
lookAtMIDISystem(MIDIBackendChoice choice) {
    // A named system is the only one tried.
    std::vector<MIDIBackendChoice> systems = {choice};
    if (choice == MIDIBackendChoice::automatic) {
        // Automatic tries ALSA first, then JACK; the first that opens is used.
        systems = {MIDIBackendChoice::alsa, MIDIBackendChoice::jack};
    }
    for (const MIDIBackendChoice system : systems) {
        const auto name = std::string(midiBackendChoiceName(system));
        auto patchbay = makeMIDIPatchbay(name);
        // open returning 0 is success. Events are ignored because only one listing is taken, and
        // the patchbay is closed right after the ports are read.
        if (patchbay && patchbay->open([](const MIDIPatchbay::Event&) {}) == 0) {
            auto ports = patchbay->inputPorts();
            patchbay->close();
            return std::pair(name, std::move(ports));
        }
    }
    return std::nullopt;
}

std::optional<nlohmann::json> parsed(const std::string& text) {
    // With exceptions off, bad text gives a discarded value. JSON that is not an object is
    // rejected too, so later lookups by key are always on an object.
    auto report = nlohmann::json::parse(text, nullptr, false);
    if (report.is_discarded() || !report.is_object()) {
        return std::nullopt;
    }
    return report;
}

// The named destination's line once the bridge has settled it (connected or
// refused), or as it stands when the time is up.
std::optional<std::string> settledLine(const std::string& name) {
    // The deadline is fixed once; each round costs one bus call and then a 50 ms sleep.
    const auto deadline = std::chrono::steady_clock::now() + settleLimit;
    std::optional<std::string> line;
    for (;;) {
        const auto answer = callRunningBridge("MIDIDestinations", DBusDesktopNotifier::answerLimit);
        const auto report = answer.outcome == RunningBridgeAnswer::Outcome::answered
                                ? parsed(answer.text)
                                : std::nullopt;
        if (!report || !report->contains("destinations")) {
            // If the bridge stops answering, or its report has no destinations, the last line seen
            // is returned, which may be none.
            return line;
        }
        for (const nlohmann::json& destination : (*report)["destinations"]) {
            if (destination["name"] == name) {
                line = destination["line"].get<std::string>();
                const auto state = destination["state"].get<std::string>();
                // The first entry with this name in a settled state ends the wait; any other state
                // keeps its line and polling goes on.
                if (state == "connected" || state == "refused") {
                    return line;
                }
            }
        }
        // Checked only after a full answer is read, so even a late first answer is used.
        if (std::chrono::steady_clock::now() >= deadline) {
            return line;
        }
        std::this_thread::sleep_for(50ms);
    }
}

int withoutBridge(const ProgramOptions& options) {
    try {
        BridgePreferences preferences = preferencesFile();
        // For a connect, the ports only decide whether `present` is reported. Without a visible
        // MIDI system the name is still added, checked against an empty port list.
        const auto look = lookAtMIDISystem(options.midi);
        if (options.mode == ProgramOptions::Mode::midiList) {
            if (!look) {
                return refuse("No MIDI system can be looked at: neither the ALSA sequencer nor a "
                              "JACK server answers.");
            }
            const auto view =
                midiDestinationsWithoutBridge(look->second, preferences.midiDestinations());
            // Passing false makes the text say that nothing is connected, since no bridge made
            // connections.
            print(midiDestinationListText(midiDestinationListReport(view, look->first, false)));
            return 0;
        }
        const auto edit =
            options.mode == ProgramOptions::Mode::midiConnect
                ? nameMIDIDestination(preferences, options.midiDestination,
                                      look ? look->second : std::vector<MIDIPatchbay::Port>())
                : unnameMIDIDestination(preferences, options.midiDestination);
        print(midiDestinationEditText(options.midiDestination, midiDestinationEditReport(edit),
                                      false));
        // Only removing a name that was not there fails; naming it twice exits 0.
        return edit.outcome == MIDIDestinationEdit::Outcome::notNamed ? 1 : 0;
    } catch (const BridgePreferencesError& error) {
        // A preferences file that cannot be read or saved ends with status 1 and its message.
        return refuse(error.message());
    }
}

} // namespace

int runMIDICommand(int& argc, char** argv, const ProgramOptions& options) {
    // The Qt application object exists for the whole command, before any bus call is made.
    QCoreApplication application(argc, argv);
    // List is the default; connect and disconnect carry the name as the call's argument.
    const char* method = "MIDIDestinations";
    std::optional<std::string> argument;
    if (options.mode == ProgramOptions::Mode::midiConnect) {
        method = "ConnectMIDIDestination";
        argument = options.midiDestination;
    } else if (options.mode == ProgramOptions::Mode::midiDisconnect) {
        method = "DisconnectMIDIDestination";
        argument = options.midiDestination;
    }
    const RunningBridgeAnswer answer =
        callRunningBridge(method, DBusDesktopNotifier::answerLimit, argument);
    switch (answer.outcome) {
    case RunningBridgeAnswer::Outcome::notRunning:
        // Only a bridge that is absent leads to the file being edited.
        return withoutBridge(options);
    case RunningBridgeAnswer::Outcome::noAnswer:
    // A bridge that exists but fails is not bypassed: the file is left alone and the bridge's text
    // is shown in parentheses.
    case RunningBridgeAnswer::Outcome::refused:
        return refuse(std::string(operatorText(OperatorText::noAnswerFromRunningBridge)) + " (" +
                      answer.text + ")");
    case RunningBridgeAnswer::Outcome::answered:
        break;
    }
    const auto report = parsed(answer.text);
    if (!report) {
        // An answer that is not a JSON object is reported as no answer.
        return refuse(std::string(operatorText(OperatorText::noAnswerFromRunningBridge)));
    }
    if (report->contains("error")) {
        // The bridge reports its failures as an "error" member.
        return refuse((*report)["error"].get<std::string>());
    }
    try {
        if (options.mode == ProgramOptions::Mode::midiList) {
            print(midiDestinationListText(*report));
            return 0;
        }
        print(midiDestinationEditText(options.midiDestination, *report, true));
        // A get on a member of the wrong type throws, and the catch below turns that into a
        // refusal.
        const std::string outcome = (*report)["outcome"].get<std::string>();
        // Waits only for a connect that a port answers to now; otherwise there is nothing to
        // connect yet.
        if (options.mode == ProgramOptions::Mode::midiConnect && (*report)["present"].get<bool>()) {
            if (const auto line = settledLine(options.midiDestination)) {
                print(*line + "\n");
            }
        }
        // Same status rule as without a bridge.
        return outcome == "notNamed" ? 1 : 0;
    } catch (const nlohmann::json::exception& error) {
        return refuse(std::string(operatorText(OperatorText::noAnswerFromRunningBridge)) + " (" +
                      error.what() + ")");
    }
}

} // namespace varnello
