/*
 * Tests that bridgeStatusReport turns a runtime snapshot, or a startup failure, into a JSON
 * report, and that bridgeStatusLines renders that JSON as the text lines shown to the user.
 * snapshotWith builds one fixed bridge and lets each test vary only the client count, OSC
 * forwarding, ledger fill and MIDI status. Other parts are set on the snapshot afterwards. Most
 * tests render lines from the report after dump and parse as well, so the rendering must depend
 * only on what the JSON carries.
 */
#include "app/BridgeStatusReport.h"

#include <gtest/gtest.h>

namespace varnello {
namespace {

// A connected MIDI status with no error and no hint. It is snapshotWith's default, and the JSON
// test compares its description.
const MIDIOutputStatus connectedMIDI{MIDIConnectionState::connected,
                                     "jack",
                                     "JACK, port \u2018Varnello Bridge:Varnello Bridge\u2019",
                                     std::nullopt,
                                     std::nullopt,
                                     ""};

// Every snapshot has a 64-character ID of 'b', a server ready on TCP 40123 and an OSC target
// "mixer & lights" on port 7000. That is why each expected text starts with the "(TCP 40123)"
// state line and shows the same OSC target.
BridgeRuntimeSnapshot snapshotWith(std::int64_t clients, bool oscOn, LedgerFill fill,
                                   MIDIOutputStatus midi = connectedMIDI) {
    return BridgeRuntimeSnapshot{BridgeIdentity{std::string(64, 'b'), "Studio"},
                                 BridgeServerState::ready(40123),
                                 clients,
                                 OSCForwardingConfiguration{oscOn, "mixer & lights", 7000},
                                 std::nullopt,
                                 fill,
                                 std::move(midi),
                                 {}};
}

// Each case gives the complete text. The "MIDI:" line names the chosen backend, not the status's
// backend: the second case's status says "jack", but the automatic choice prints "auto". A count
// of 1 gives the singular "iPad". 249999 of 250000 shows 99%, so the percent is truncated rather
// than rounded. A status that is notOpened gets a "Startup error:" line followed by its hint. A
// lost status gets "MIDI output lost:" and, without a hint, no further line.
TEST(BridgeStatusReport, LinesFollowTheMenu) {
    const struct {
        BridgeRuntimeSnapshot snapshot;
        MIDIBackendChoice midi;
        std::string lines;
    } cases[] = {
        {snapshotWith(0, true, {0, 250'000}), MIDIBackendChoice::jack,
         "Beschikbaar via wifi (TCP 40123)\n0 iPads connected\n"
         "OSC to mixer & lights:7000 (forwarding on)\nMIDI: jack, port \u201cVarnello "
         "Bridge\u201d\n"
         "Command ledger: 0 of 250000 insertions (0%)\n"},
        {snapshotWith(1, false, {249'999, 250'000}), MIDIBackendChoice::automatic,
         "Beschikbaar via wifi (TCP 40123)\n1 iPad connected\n"
         "OSC to mixer & lights:7000 (forwarding off)\nMIDI: auto, port \u201cVarnello "
         "Bridge\u201d\n"
         "Command ledger: 249999 of 250000 insertions (99%)\n"},
        // No MIDI system at the start: the error, and below it what to do.
        {snapshotWith(0, true, {0, 250'000},
                      MIDIOutputStatus{MIDIConnectionState::notOpened, "alsa", "",
                                       VirtualMIDISourceError::coreMIDI("Create MIDI client", -2),
                                       MIDIHint::sequencerModuleNotLoaded, "ALSA lib …"}),
         MIDIBackendChoice::alsa,
         "Beschikbaar via wifi (TCP 40123)\n0 iPads connected\n"
         "OSC to mixer & lights:7000 (forwarding on)\nMIDI: alsa, port \u201cVarnello "
         "Bridge\u201d\n"
         "Startup error: CoreMIDI could not perform \u2018Create MIDI client\u2019 (-2).\n"
         "The ALSA sequencer module is not loaded: run \u2018sudo modprobe snd-seq\u2019.\n"
         "Command ledger: 0 of 250000 insertions (0%)\n"},
        // Lost later, and no remedy known.
        {snapshotWith(0, true, {0, 250'000},
                      MIDIOutputStatus{MIDIConnectionState::lost, "jack", "",
                                       VirtualMIDISourceError::coreMIDI("Send MIDI", -3004),
                                       std::nullopt, ""}),
         MIDIBackendChoice::jack,
         "Beschikbaar via wifi (TCP 40123)\n0 iPads connected\n"
         "OSC to mixer & lights:7000 (forwarding on)\nMIDI: jack, port \u201cVarnello "
         "Bridge\u201d\n"
         "MIDI output lost: CoreMIDI could not perform \u2018Send MIDI\u2019 (-3004).\n"
         "Command ledger: 0 of 250000 insertions (0%)\n"},
    };
    for (const auto& c : cases) {
        // No failure text is passed, so the snapshot alone decides the lines.
        const nlohmann::json report = bridgeStatusReport(c.snapshot, std::nullopt, c.midi);
        EXPECT_EQ(bridgeStatusLines(report), c.lines);
        // What scripts read survives the trip as text.
        EXPECT_EQ(bridgeStatusLines(nlohmann::json::parse(report.dump())), c.lines);
    }
}

TEST(BridgeStatusReport, ConnectedIPadsAreListedUnderTheCount) {
    nlohmann::json report = bridgeStatusReport(snapshotWith(2, true, {0, 250'000}), std::nullopt,
                                               MIDIBackendChoice::jack);
    // The names are written into the report after it is built. This shows that the lines take the
    // names from the JSON's "iPads" array and put each one, indented two spaces, under the count.
    report["iPads"] = {"Stage left", "Anna’s iPad"};
    const std::string lines = bridgeStatusLines(report);
    // The match is bounded by the preceding newline and the following "OSC to", so the names must
    // sit directly between the count line and the OSC line.
    EXPECT_NE(lines.find("\n2 iPads connected\n  Stage left\n  Anna’s iPad\nOSC to "),
              std::string::npos)
        << lines;
}

TEST(BridgeStatusReport, JsonCarriesTheFigures) {
    // 200000 of 250000 insertions gives the exact 80 percent checked below.
    const nlohmann::json report = bridgeStatusReport(snapshotWith(2, true, {200'000, 250'000}),
                                                     std::nullopt, MIDIBackendChoice::alsa);
    EXPECT_EQ(report["state"], "Beschikbaar via wifi (TCP 40123)");
    EXPECT_EQ(report["iPadsConnected"], 2);
    EXPECT_EQ(report["osc"]["line"], "OSC to mixer & lights:7000");
    EXPECT_EQ(report["osc"]["enabled"], true);
    EXPECT_EQ(report["midi"]["backend"], "alsa");
    EXPECT_EQ(report["midi"]["state"], "connected");
    EXPECT_EQ(report["midi"]["description"], connectedMIDI.description);
    // A status without an error gets no "error" key at all, not a null.
    EXPECT_FALSE(report["midi"].contains("error"));
    EXPECT_EQ(report["ledger"]["insertions"], 200'000);
    EXPECT_EQ(report["ledger"]["maximum"], 250'000);
    EXPECT_EQ(report["ledger"]["percent"], 80);
    EXPECT_EQ(report["bridgeID"], std::string(64, 'b'));
    // The iPad port comes from the ready server state, the same 40123 that appears in the state
    // text.
    EXPECT_EQ(report["iPadPort"], 40123);
}

TEST(BridgeStatusReport, ADamagedPreferencesFileIsReportedUnderTheState) {
    const PreferencesDamage damage{
        "Preferences file damaged: using defaults; iPad port 40123 chosen by the system",
        "The preferences file \u2018/x/preferences.json\u2019 is not valid JSON; the defaults "
        "apply."};
    const nlohmann::json report = bridgeStatusReport(snapshotWith(0, true, {0, 250'000}),
                                                     std::nullopt, MIDIBackendChoice::jack, damage);
    EXPECT_EQ(report["preferencesDamaged"]["line"], damage.line);
    EXPECT_EQ(report["preferencesDamaged"]["detail"], damage.detail);
    const std::string lines = bridgeStatusLines(nlohmann::json::parse(report.dump()));
    // The damage line follows the state line directly, and its detail follows it, indented two
    // spaces.
    EXPECT_EQ(lines.substr(0, lines.find("0 iPads")),
              "Beschikbaar via wifi (TCP 40123)\n" + damage.line + "\n  " + damage.detail + "\n");
    // Without damage the key is left out of the report, not set to null.
    EXPECT_FALSE(bridgeStatusReport(snapshotWith(0, true, {0, 250'000}), std::nullopt,
                                    MIDIBackendChoice::jack)
                     .contains("preferencesDamaged"));
}

TEST(BridgeStatusReport, WhileReadyTheAddressesToTypeFollowTheState) {
    const std::vector<InterfaceAddress> addresses = {
        {"wlan0", InterfaceAddress::Family::ipv4, "192.168.1.20"},
        {"wlan0", InterfaceAddress::Family::ipv6, "fd00::20"},
    };
    const nlohmann::json report =
        bridgeStatusReport(snapshotWith(0, true, {0, 250'000}), std::nullopt,
                           MIDIBackendChoice::jack, std::nullopt, addresses);
    // Each entry carries the server's port alongside the interface's address. IPv4 text is
    // address:port and IPv6 text puts the address in brackets, both followed by the interface
    // name.
    EXPECT_EQ(report["addresses"][0], (nlohmann::json{{"interface", "wlan0"},
                                                      {"address", "192.168.1.20"},
                                                      {"port", 40123},
                                                      {"text", "192.168.1.20:40123 (wlan0)"}}));
    EXPECT_EQ(report["addresses"][1]["text"], "[fd00::20]:40123 (wlan0)");
    const std::string lines = bridgeStatusLines(nlohmann::json::parse(report.dump()));
    EXPECT_EQ(lines.substr(0, lines.find("0 iPads")),
              "Beschikbaar via wifi (TCP 40123)\n"
              "If an iPad does not find the bridge, type one of these addresses:\n"
              "  192.168.1.20:40123 (wlan0)\n"
              "  [fd00::20]:40123 (wlan0)\n");

    // An empty list is not the same as no list: it produces a warning line. With nullopt, as in
    // the damage test, no address text appears.
    const auto none =
        bridgeStatusReport(snapshotWith(0, true, {0, 250'000}), std::nullopt,
                           MIDIBackendChoice::jack, std::nullopt, std::vector<InterfaceAddress>{});
    EXPECT_NE(bridgeStatusLines(none).find(
                  "\nNo network interface has an address: iPads cannot reach this computer.\n"),
              std::string::npos);
    // No port, nothing to type.
    auto starting = snapshotWith(0, true, {0, 250'000});
    // A starting server has no port. Then "addresses" is left out even though addresses are
    // passed.
    starting.serverState = BridgeServerState::starting();
    EXPECT_FALSE(
        bridgeStatusReport(starting, std::nullopt, MIDIBackendChoice::jack, std::nullopt, addresses)
            .contains("addresses"));
}

TEST(BridgeStatusReport, BackupsAndTheEntriesLeftOutFollowTheOSCLine) {
    BridgeRuntimeSnapshot snapshot = snapshotWith(0, true, {0, 250'000});
    // The fields after the destination are the sent, refused and skipped counts, in the order the
    // lines print them.
    snapshot.oscBackups = {
        {{"10.0.0.2", 53000}, OSCBackupState::sending(), 12, 1, 0},
        {{"nohost.invalid", 9000}, OSCBackupState::notResolved("nohost.invalid"), 0, 0, 13},
    };
    snapshot.oscBackupProblems = {
        "Backup destination 3 is ignored: Enter a valid host name or IP address."};
    const nlohmann::json report =
        bridgeStatusReport(snapshot, std::nullopt, MIDIBackendChoice::jack);
    const std::string lines = bridgeStatusLines(nlohmann::json::parse(report.dump()));
    // Each backup is printed after the OSC line with its state, the error text of an unresolved
    // host and its three counters. The problems follow, and the MIDI line comes last.
    EXPECT_NE(lines.find("OSC to mixer & lights:7000 (forwarding on)\n"
                         "Backup 10.0.0.2:53000 \u2014 sending (cues sent 12, refused 1, "
                         "skipped 0)\n"
                         "Backup nohost.invalid:9000 \u2014 not resolved: Could not find OSC "
                         "host \u2018nohost.invalid\u2019. (cues sent 0, refused 0, skipped 13)\n"
                         "Backup destination 3 is ignored: Enter a valid host name or IP "
                         "address.\nMIDI: "),
              std::string::npos)
        << lines;

    const nlohmann::json& unknown = report["oscBackups"][1];
    EXPECT_EQ(unknown["host"], "nohost.invalid");
    EXPECT_EQ(unknown["port"], 9000);
    EXPECT_EQ(unknown["state"], "notResolved");
    EXPECT_EQ(unknown["error"], "Could not find OSC host \u2018nohost.invalid\u2019.");
    EXPECT_EQ(unknown["skipped"], 13);
    EXPECT_EQ(report["oscBackups"][0]["state"], "sending");
    // A backup that is sending still has an "error" key, set to null. This differs from the MIDI
    // status, which omits it.
    EXPECT_TRUE(report["oscBackups"][0]["error"].is_null());
    EXPECT_EQ(report["oscBackups"][0]["sent"], 12);
    EXPECT_EQ(report["oscBackups"][0]["refused"], 1);
    EXPECT_EQ(report["oscBackupProblems"].size(), 1U);

    // Without backups the report says so with empty lists, and the lines as before.
    const nlohmann::json plain = bridgeStatusReport(snapshotWith(0, true, {0, 250'000}),
                                                    std::nullopt, MIDIBackendChoice::jack);
    // Without backups both keys are still present, holding empty lists.
    EXPECT_TRUE(plain["oscBackups"].empty());
    EXPECT_TRUE(plain["oscBackupProblems"].empty());
}

TEST(BridgeStatusReport, MIDIThatCannotOpenIsReportedWithItsHint) {
    const nlohmann::json report = bridgeStatusReport(
        snapshotWith(0, true, {0, 250'000},
                     MIDIOutputStatus{MIDIConnectionState::notOpened, "jack", "",
                                      VirtualMIDISourceError::coreMIDI("Create MIDI client", -17),
                                      MIDIHint::pipeWireNeedsItsJackLibrary, ""}),
        std::nullopt, MIDIBackendChoice::jack);
    EXPECT_EQ(report["midi"]["state"], "notOpened");
    EXPECT_EQ(report["midi"]["error"],
              "CoreMIDI could not perform \u2018Create MIDI client\u2019 (-17).");
    // The JSON carries the hint as the text midiHintText gives, not as an enum name.
    EXPECT_EQ(report["midi"]["hint"], midiHintText(MIDIHint::pipeWireNeedsItsJackLibrary));
}

TEST(BridgeStatusReport, EachNamedMIDIDestinationHasItsLineAndState) {
    BridgeRuntimeSnapshot snapshot = snapshotWith(0, true, {0, 250'000});
    snapshot.midiDestinations.destinations = {
        {"FLUID Synth", MIDIDestinationState::connected, "128:0", ""},
        {"Keys", MIDIDestinationState::notPresent, "", ""},
        {"Picky:in", MIDIDestinationState::refused, "130:0", "Operation not permitted"},
        {"Pad", MIDIDestinationState::notConnected, "131:0", ""},
    };
    const nlohmann::json report =
        bridgeStatusReport(snapshot, std::nullopt, MIDIBackendChoice::alsa);
    // One line per destination, in the given order, between the MIDI line and the ledger line. A
    // refusal is printed in parentheses.
    EXPECT_NE(
        bridgeStatusLines(report).find("MIDI: alsa, port \u201cVarnello Bridge\u201d\n"
                                       "MIDI to FLUID Synth: connected\nMIDI to Keys: not present\n"
                                       "MIDI to Picky:in: refused (Operation not permitted)\n"
                                       "MIDI to Pad: not connected\nCommand ledger: "),
        std::string::npos)
        << bridgeStatusLines(report);
    // An empty address or refusal leaves its key out: "Keys" has no address, and only "Picky:in"
    // has a refusal.
    EXPECT_EQ(report["midiDestinations"], nlohmann::json::parse(R"json([
        {"name": "FLUID Synth", "state": "connected", "address": "128:0",
         "line": "MIDI to FLUID Synth: connected"},
        {"name": "Keys", "state": "notPresent", "line": "MIDI to Keys: not present"},
        {"name": "Picky:in", "state": "refused", "address": "130:0",
         "refusal": "Operation not permitted",
         "line": "MIDI to Picky:in: refused (Operation not permitted)"},
        {"name": "Pad", "state": "notConnected", "address": "131:0",
         "line": "MIDI to Pad: not connected"}])json"));
}

TEST(BridgeStatusReport, AFailedStartUpReportsItsError) {
    // Without a snapshot the report holds only the failure.
    const nlohmann::json report =
        bridgeStatusReport(std::nullopt, "The command ledger has an unknown or corrupted format.",
                           MIDIBackendChoice::jack);
    EXPECT_EQ(bridgeStatusLines(report),
              "Startup error: The command ledger has an unknown or corrupted format.\n");
    // With neither a snapshot nor a failure text, the error reads "unknown".
    EXPECT_EQ(
        bridgeStatusLines(bridgeStatusReport(std::nullopt, std::nullopt, MIDIBackendChoice::jack)),
        "Startup error: unknown\n");
}

} // namespace
} // namespace varnello
