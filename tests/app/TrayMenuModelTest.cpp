/*
 * Tests makeTrayMenuModel and describeTrayMenu. makeTrayMenuModel turns an optional
 * RunningBridgeView and an optional startup error text into a flat list of MenuEntry values.
 * describeTrayMenu renders that list as a JSON array. readyBridge builds a baseline view of a
 * server ready on TCP 40123 with a connected MIDI output, and each test changes one field and then
 * checks entries by position or against a whole expected model. Because of those positional
 * checks, these tests also fix the layout: extra lines are inserted at set places and push later
 * entries down.
 */
#include "app/TrayMenuModel.h"

#include "app/OperatorText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varnello {
namespace {

using CheckMark = MenuEntry::CheckMark;

// The default MIDI status for readyBridge. In this state no explanation lines follow the MIDI port
// line (see the first case of the MIDI test), so the destinations submenu stays at index 5 and the
// OSC toggle stays at index 6.
const MIDIOutputStatus connectedMIDI{
    MIDIConnectionState::connected,
    "alsa",
    "ALSA sequencer, client 128 \u2018Varnello Bridge\u2019, port 0",
    std::nullopt,
    std::nullopt,
    ""};

RunningBridgeView readyBridge(std::int64_t clients = 0, MIDIOutputStatus midi = connectedMIDI) {
    return RunningBridgeView{BridgeServerState::ready(40123),
                             clients,
                             OSCForwardingConfiguration{},
                             LedgerFill{},
                             std::move(midi),
                             MIDIDestinationsView{}};
}

// Scans only top-level entries, not submenu contents, and returns the first whose title matches
// exactly.
const MenuEntry& entryTitled(const TrayMenuModel& menu, const std::string& title) {
    for (const MenuEntry& entry : menu) {
        if (entry.title == title) {
            return entry;
        }
    }
    // On a miss it records a non-fatal failure and returns a static default entry, so the caller's
    // comparison still runs on a reference that stays valid.
    ADD_FAILURE() << "no entry " << title;
    static const MenuEntry none;
    return none;
}

TEST(TrayMenuModel, FailedStartUpShowsOnlyTheErrorAndTheQuitItem) {
    const TrayMenuModel menu =
        makeTrayMenuModel(std::nullopt, "Another Varnello Bridge is already using the ledger.");
    // A failed start-up gives exactly four entries: the name, the error prefixed with "Startup
    // error: ", a separator and quit with Ctrl+Q.
    const TrayMenuModel expected{
        MenuEntry::information("Varnello Bridge"),
        MenuEntry::information(
            "Startup error: Another Varnello Bridge is already using the ledger."),
        MenuEntry::separator(),
        MenuEntry::command("Stop Varnello Bridge", MenuAction::quitApplication, "Ctrl+Q"),
    };
    EXPECT_EQ(menu, expected);
    // The error line is information only: it is disabled and bound to no action.
    EXPECT_FALSE(menu[1].enabled);
    EXPECT_EQ(menu[1].action, MenuAction::none);
}

TEST(TrayMenuModel, FailedStartUpWithoutADescriptionSaysUnknown) {
    // With no view and no description, the menu still has four entries and the error text becomes
    // "unknown".
    const TrayMenuModel menu = makeTrayMenuModel(std::nullopt, std::nullopt);
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[1].title, "Startup error: unknown");
}

// While cues come, the last one is named under the iPads, so that a look at the
// menu answers "did that cue arrive?".
TEST(TrayMenuModel, TheLastCueIsNamedUnderTheIPads) {
    RunningBridgeView view = readyBridge(2);
    view.lastCue = CueLine{std::chrono::system_clock::now(), "Keys", "MIDI 90 3C 64",
                           TessaroBridgeAckStatus::rejected, "OSC forwarding is disabled."};
    const TrayMenuModel menu = makeTrayMenuModel(view, std::nullopt);
    // A last cue adds exactly one entry, compared with the same view without a cue.
    ASSERT_EQ(menu.size(), makeTrayMenuModel(readyBridge(2), std::nullopt).size() + 1);
    EXPECT_EQ(menu[2].title, "2 iPads connected");
    // The cue line sits at index 3, right after the client count, and pushes the separator from
    // index 3 to index 4. Its wording comes from lastCueMenuLine, so only its placement is checked
    // here.
    EXPECT_EQ(menu[3], MenuEntry::information(lastCueMenuLine(*view.lastCue)));
    EXPECT_EQ(menu[4].kind, MenuEntry::Kind::separator);
}

TEST(TrayMenuModel, RunningBridgeShowsEveryEntryInOrder) {
    const TrayMenuModel menu = makeTrayMenuModel(readyBridge(), std::nullopt);
    // The complete ready layout has twelve entries and three separators. With no destinations
    // available, the submenu holds a single "Not available now" line.
    const TrayMenuModel expected{
        MenuEntry::information("Varnello Bridge"),
        MenuEntry::information("Beschikbaar via wifi (TCP 40123)"),
        MenuEntry::information("0 iPads connected"),
        MenuEntry::separator(),
        MenuEntry::information("MIDI port: Varnello Bridge"),
        MenuEntry::submenu("MIDI destinations", {MenuEntry::information("Not available now")}),
        MenuEntry::command("OSC to 127.0.0.1:9000", MenuAction::toggleOSC, "", CheckMark::on),
        MenuEntry::command("OSC-instellingen\u2026", MenuAction::configureOSC, "Ctrl+,"),
        MenuEntry::separator(),
        MenuEntry::command("Kopieer Bridge-ID", MenuAction::copyBridgeIdentifier),
        MenuEntry::separator(),
        MenuEntry::command("Stop Varnello Bridge", MenuAction::quitApplication, "Ctrl+Q"),
    };
    EXPECT_EQ(menu, expected);
}

TEST(TrayMenuModel, ADamagedPreferencesFileIsShownUnderTheStateWithThePortInUse) {
    // Covers each pairing of fixed port and state. Without a fixed port, the port number appears
    // only once the state is ready. With a fixed port, the number always appears, attributed to
    // --port.
    const struct {
        std::optional<std::uint16_t> fixedPort;
        BridgeServerState state;
        std::string line;
    } cases[] = {
        {std::nullopt, BridgeServerState::starting(),
         "Preferences file damaged: using defaults; iPad port chosen by the system"},
        {std::nullopt, BridgeServerState::ready(40123),
         "Preferences file damaged: using defaults; iPad port 40123 chosen by the system"},
        {61885, BridgeServerState::ready(61885),
         "Preferences file damaged: using defaults; iPad port 61885 from --port"},
        {61885, BridgeServerState::starting(),
         "Preferences file damaged: using defaults; iPad port 61885 from --port"},
    };
    for (const auto& c : cases) {
        auto view = readyBridge();
        view.serverState = c.state;
        // The warning goes at index 2, between the status line and the client count, so the client
        // count moves to index 3.
        view.preferencesWarning = preferencesDamagedLine(c.fixedPort, c.state);
        const TrayMenuModel menu = makeTrayMenuModel(view, std::nullopt);
        ASSERT_GE(menu.size(), 4u);
        EXPECT_EQ(menu[1].title, c.state.statusText());
        EXPECT_EQ(menu[2], MenuEntry::information(c.line));
        EXPECT_EQ(menu[3].title, "0 iPads connected");
    }
}

TEST(TrayMenuModel, EachBackupHasALineWithItsStateUnderTheOSCLine) {
    RunningBridgeView bridge = readyBridge();
    // One backup in each state: sending, not resolved, send failed with an errno, and resolving.
    bridge.oscBackups = {
        {{"10.0.0.2", 53000}, OSCBackupState::sending(), 12, 0, 0},
        {{"nohost.invalid", 9000}, OSCBackupState::notResolved("nohost.invalid"), 0, 0, 12},
        {{"127.0.0.1", 9001}, OSCBackupState::sendFailed(111), 5, 7, 0},
        {{"::1", 9000}, OSCBackupState::resolving(), 0, 0, 1},
    };
    // The IPv6 host appears bracketed as "[::1]:9000" in backup lines, while the OSC toggle line
    // prints "::1" bare (see OSCEntryShowsDestinationAndCheckMark).
    const std::vector<std::string> lines = {
        "Backup 10.0.0.2:53000 \u2014 sending",
        "Backup nohost.invalid:9000 \u2014 not resolved: Could not find OSC host "
        "\u2018nohost.invalid\u2019.",
        "Backup 127.0.0.1:9001 \u2014 last send failed: Could not send the OSC message over UDP "
        "(errno 111).",
        "Backup [::1]:9000 \u2014 resolving\u2026",
    };
    // Runs once with forwarding on and once off. When off, every backup line reads "off" whatever
    // its state.
    for (const bool enabled : {true, false}) {
        bridge.oscConfiguration.isEnabled = enabled;
        const TrayMenuModel menu = makeTrayMenuModel(bridge, std::nullopt);
        std::size_t at = 0;
        // Finds the toggle by its action rather than by index, because backup lines are expected
        // directly after it.
        while (at < menu.size() && menu[at].action != MenuAction::toggleOSC) {
            ++at;
        }
        // With four lines, index at+5 must exist: that is the settings command right after the
        // last backup.
        ASSERT_LT(at + lines.size() + 1, menu.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const MenuEntry& entry = menu[at + 1 + i];
            const std::string expected =
                enabled ? lines[i]
                        : "Backup " + bridge.oscBackups[i].destination.text() + " \u2014 off";
            EXPECT_EQ(entry, MenuEntry::information(expected));
        }
        EXPECT_EQ(menu[at + 1 + lines.size()].action, MenuAction::configureOSC);
    }
}

TEST(TrayMenuModel, MIDIThatIsNotThereSaysWhyBelowThePortLine) {
    const struct {
        MIDIOutputStatus midi;
        std::vector<std::string> lines;
    } cases[] = {
        {connectedMIDI, {}},
        {MIDIOutputStatus{MIDIConnectionState::notOpened, "jack", "",
                          VirtualMIDISourceError::coreMIDI("Create MIDI client", -17),
                          MIDIHint::jackServerNotRunning, "Cannot connect to server socket"},
         {"Startup error: CoreMIDI could not perform \u2018Create MIDI client\u2019 (-17).",
          "No JACK server answers: start jackd, or run the bridge through \u2018pw-jack\u2019 on "
          "PipeWire."}},
        {MIDIOutputStatus{MIDIConnectionState::lost, "alsa", "",
                          VirtualMIDISourceError::coreMIDI("Send MIDI", -19), std::nullopt, ""},
         {"MIDI output lost: CoreMIDI could not perform \u2018Send MIDI\u2019 (-19)."}},
    };
    for (const auto& c : cases) {
        const TrayMenuModel menu = makeTrayMenuModel(readyBridge(0, c.midi), std::nullopt);
        ASSERT_EQ(menu[4].title, "MIDI port: Varnello Bridge");
        std::vector<std::string> lines;
        // Collects the consecutive disabled plain items after the MIDI port line. It stops at the
        // first entry that has an action or is not an item, which here is the destinations
        // submenu.
        for (std::size_t i = 5; i < menu.size() && menu[i].action == MenuAction::none &&
                                menu[i].kind == MenuEntry::Kind::item;
             ++i) {
            EXPECT_FALSE(menu[i].enabled);
            lines.push_back(menu[i].title);
        }
        EXPECT_EQ(lines, c.lines);
        // The submenu and the OSC toggle move down by one index per explanation line. For example,
        // the notOpened case adds two lines, an error and a JACK hint, putting the submenu at
        // index 7.
        EXPECT_EQ(menu[5 + c.lines.size()].title, "MIDI destinations");
        EXPECT_EQ(menu[6 + c.lines.size()].title, "OSC to 127.0.0.1:9000");
    }
}

TEST(TrayMenuModel, ALaunchErrorIsNotShownBesideARunningBridge) {
    // When a running view is given, the launch error text is ignored entirely.
    const TrayMenuModel menu = makeTrayMenuModel(readyBridge(), "stale");
    for (const MenuEntry& entry : menu) {
        EXPECT_EQ(entry.title.find("Startup error"), std::string::npos) << entry.title;
    }
}

TEST(TrayMenuModel, ClientCountLine) {
    const struct {
        std::int64_t count;
        const char* line;
    } cases[] = {
        {0, "0 iPads connected"},   {1, "1 iPad connected"},    {2, "2 iPads connected"},
        {11, "11 iPads connected"}, {-1, "-1 iPads connected"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(makeTrayMenuModel(readyBridge(c.count), std::nullopt)[2].title, c.line)
            << c.count;
        // The menu's line must equal connectedClientsText for the same count.
        EXPECT_EQ(connectedClientsText(c.count), c.line);
    }
}

TEST(TrayMenuModel, StatusLineFollowsTheServerState) {
    const struct {
        BridgeServerState state;
        const char* line;
    } cases[] = {
        {BridgeServerState::starting(), "Starten\u2026"},
        {BridgeServerState::ready(1), "Beschikbaar via wifi (TCP 1)"},
        {BridgeServerState::waiting("no route"), "Waiting for network: no route"},
        {BridgeServerState::failed("denied"), "Network error: denied"},
        {BridgeServerState::stopped(), "Stopped"},
    };
    for (const auto& c : cases) {
        RunningBridgeView view = readyBridge();
        view.serverState = c.state;
        // The status line at index 1 is the only entry checked for each server state.
        EXPECT_EQ(makeTrayMenuModel(view, std::nullopt)[1].title, c.line);
    }
}

TEST(TrayMenuModel, OSCEntryShowsDestinationAndCheckMark) {
    const struct {
        OSCForwardingConfiguration configuration;
        const char* title;
        CheckMark mark;
    } cases[] = {
        {{true, "127.0.0.1", 9000}, "OSC to 127.0.0.1:9000", CheckMark::on},
        {{false, "127.0.0.1", 9000}, "OSC to 127.0.0.1:9000", CheckMark::off},
        {{true, "mixer.example", 1}, "OSC to mixer.example:1", CheckMark::on},
        {{false, "::1", 65535}, "OSC to ::1:65535", CheckMark::off},
    };
    for (const auto& c : cases) {
        RunningBridgeView view = readyBridge();
        view.oscConfiguration = c.configuration;
        const MenuEntry entry = makeTrayMenuModel(view, std::nullopt)[6];
        EXPECT_EQ(entry.title, c.title);
        EXPECT_EQ(entry.checkMark, c.mark) << c.title;
        EXPECT_TRUE(entry.enabled);
        EXPECT_EQ(entry.action, MenuAction::toggleOSC);
    }
}

TEST(TrayMenuModel, KeyEquivalentsAreCtrlQAndCtrlComma) {
    const TrayMenuModel menu = makeTrayMenuModel(readyBridge(), std::nullopt);
    EXPECT_EQ(entryTitled(menu, "Stop Varnello Bridge").shortcut, "Ctrl+Q");
    EXPECT_EQ(entryTitled(menu, "OSC-instellingen\u2026").shortcut, "Ctrl+,");
    int withShortcut = 0;
    for (const MenuEntry& entry : menu) {
        withShortcut += entry.shortcut.empty() ? 0 : 1;
    }
    // Exactly two entries in the ready menu carry a shortcut.
    EXPECT_EQ(withShortcut, 2);
}

TEST(TrayMenuModel, SettingsTitleEndsInTheSingleEllipsisCharacter) {
    const std::string title = makeTrayMenuModel(readyBridge(), std::nullopt)[7].title;
    // The title ends in the single ellipsis character, written here as its UTF-8 bytes, and never
    // in three dots.
    EXPECT_EQ(title, "OSC-instellingen\xE2\x80\xA6");
    EXPECT_EQ(title.find("..."), std::string::npos);
}

TEST(TrayMenuModel, OnlyActionsAreEnabled) {
    // Checks both the ready and the failed layouts. An entry is enabled exactly when it has an
    // action, so separators and information lines are disabled. Submenus are the exception: they
    // are enabled without an action.
    for (const auto& menu :
         {makeTrayMenuModel(readyBridge(), std::nullopt), makeTrayMenuModel(std::nullopt, "x")}) {
        for (const MenuEntry& entry : menu) {
            if (entry.kind == MenuEntry::Kind::submenu) {
                EXPECT_TRUE(entry.enabled) << entry.title;
                continue;
            }
            EXPECT_EQ(entry.enabled, entry.action != MenuAction::none) << entry.title;
        }
    }
}

TEST(TrayMenuModel, DescriptionListsEveryEntryAsJson) {
    const auto described =
        nlohmann::json::parse(describeTrayMenu(makeTrayMenuModel(readyBridge(2), std::nullopt)));
    // The JSON has one object per top-level entry. Keys seen here are title, separator, submenu as
    // a nested array, check as "on" or "off", the action by name, shortcut and enabled.
    ASSERT_EQ(described.size(), 12u);
    EXPECT_EQ(described[2]["title"], "2 iPads connected");
    EXPECT_EQ(described[3]["separator"], true);
    EXPECT_EQ(described[5]["submenu"][0]["title"], "Not available now");
    EXPECT_EQ(described[6]["check"], "on");
    EXPECT_EQ(described[6]["action"], "toggleOSC");
    EXPECT_EQ(described[7]["shortcut"], "Ctrl+,");
    EXPECT_EQ(described[11]["action"], "quitApplication");
    EXPECT_EQ(described[0]["enabled"], false);
}

TEST(TrayMenuModel, DescriptionSurvivesTitlesThatAreNotUTF8) {
    RunningBridgeView view = readyBridge();
    // A host with a byte that is not valid UTF-8 must still give parseable JSON. The bad byte
    // comes out as the replacement character U+FFFD.
    view.oscConfiguration.host = "bad\xFF";
    const auto described =
        nlohmann::json::parse(describeTrayMenu(makeTrayMenuModel(view, std::nullopt)));
    EXPECT_EQ(described[6]["title"], "OSC to bad\xEF\xBF\xBD:9000");
}

TEST(TrayMenuModel, NamedMIDIDestinationsAndTheirChoiceFollowTheMIDIPortLine) {
    RunningBridgeView view = readyBridge();
    // With destinations available, each named destination gets a status line after the MIDI port
    // line. That pushes the submenu to index 7 and the OSC toggle to index 8.
    view.midiDestinations.available = true;
    view.midiDestinations.destinations = {
        {"FLUID Synth", MIDIDestinationState::connected, "128:0", ""},
        {"Keys", MIDIDestinationState::notPresent, "", ""},
    };
    view.midiDestinations.offers = {
        {"128:0", "FLUID Synth (4711)", "Synth input port (4711:0)", true, true},
        {"14:0", "Midi Through", "Midi Through Port-0", false, false},
    };
    const TrayMenuModel menu = makeTrayMenuModel(view, std::nullopt);
    ASSERT_GE(menu.size(), 9U);
    EXPECT_EQ(menu[4], MenuEntry::information("MIDI port: Varnello Bridge"));
    EXPECT_EQ(menu[5], MenuEntry::information("MIDI to FLUID Synth: connected"));
    EXPECT_EQ(menu[6], MenuEntry::information("MIDI to Keys: not present"));
    // Each offer becomes a choice titled with its two names joined by a colon. The choice carries
    // the offer's identifier as its argument and is checked or unchecked per offer.
    EXPECT_EQ(menu[7], MenuEntry::submenu(
                           "MIDI destinations",
                           {MenuEntry::choice("FLUID Synth (4711):Synth input port (4711:0)",
                                              MenuAction::toggleMIDIDestination, "128:0", true),
                            MenuEntry::choice("Midi Through:Midi Through Port-0",
                                              MenuAction::toggleMIDIDestination, "14:0", false)}));
    EXPECT_EQ(menu[8].action, MenuAction::toggleOSC);

    view.midiDestinations.offers.clear();
    // With destinations available but no offers, the submenu says "None found" rather than "Not
    // available now".
    EXPECT_EQ(makeTrayMenuModel(view, std::nullopt)[7],
              MenuEntry::submenu("MIDI destinations", {MenuEntry::information("None found")}));
    const auto described = nlohmann::json::parse(describeTrayMenu(menu));
    // Choice entries keep their argument and check state in the JSON description.
    EXPECT_EQ(described[7]["submenu"][1]["argument"], "14:0");
    EXPECT_EQ(described[7]["submenu"][1]["check"], "off");
}

} // namespace
} // namespace varnello
