#include "app/BridgeStatusReport.h"

#include <gtest/gtest.h>

namespace varnello {
namespace {

BridgeRuntimeSnapshot snapshotWith(std::int64_t clients, bool oscOn, LedgerFill fill) {
    return BridgeRuntimeSnapshot{BridgeIdentity{std::string(64, 'b'), "Studio"},
                                 BridgeServerState::ready(40123),
                                 clients,
                                 OSCForwardingConfiguration{oscOn, "mixer & lights", 7000},
                                 std::nullopt,
                                 fill};
}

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
    };
    for (const auto& c : cases) {
        const nlohmann::json report = bridgeStatusReport(c.snapshot, std::nullopt, c.midi);
        EXPECT_EQ(bridgeStatusLines(report), c.lines);
        // What scripts read survives the trip as text.
        EXPECT_EQ(bridgeStatusLines(nlohmann::json::parse(report.dump())), c.lines);
    }
}

TEST(BridgeStatusReport, ConnectedIPadsAreListedUnderTheCount) {
    nlohmann::json report = bridgeStatusReport(snapshotWith(2, true, {0, 250'000}), std::nullopt,
                                               MIDIBackendChoice::jack);
    report["iPads"] = {"Stage left", "Anna’s iPad"};
    const std::string lines = bridgeStatusLines(report);
    EXPECT_NE(lines.find("\n2 iPads connected\n  Stage left\n  Anna’s iPad\nOSC to "),
              std::string::npos)
        << lines;
}

TEST(BridgeStatusReport, JsonCarriesTheFigures) {
    const nlohmann::json report = bridgeStatusReport(snapshotWith(2, true, {200'000, 250'000}),
                                                     std::nullopt, MIDIBackendChoice::alsa);
    EXPECT_EQ(report["state"], "Beschikbaar via wifi (TCP 40123)");
    EXPECT_EQ(report["iPadsConnected"], 2);
    EXPECT_EQ(report["osc"]["line"], "OSC to mixer & lights:7000");
    EXPECT_EQ(report["osc"]["enabled"], true);
    EXPECT_EQ(report["midi"]["backend"], "alsa");
    EXPECT_EQ(report["ledger"]["insertions"], 200'000);
    EXPECT_EQ(report["ledger"]["maximum"], 250'000);
    EXPECT_EQ(report["ledger"]["percent"], 80);
    EXPECT_EQ(report["bridgeID"], std::string(64, 'b'));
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
    EXPECT_EQ(lines.substr(0, lines.find("0 iPads")),
              "Beschikbaar via wifi (TCP 40123)\n" + damage.line + "\n  " + damage.detail + "\n");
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

    const auto none =
        bridgeStatusReport(snapshotWith(0, true, {0, 250'000}), std::nullopt,
                           MIDIBackendChoice::jack, std::nullopt, std::vector<InterfaceAddress>{});
    EXPECT_NE(bridgeStatusLines(none).find(
                  "\nNo network interface has an address: iPads cannot reach this computer.\n"),
              std::string::npos);
    // No port, nothing to type.
    auto starting = snapshotWith(0, true, {0, 250'000});
    starting.serverState = BridgeServerState::starting();
    EXPECT_FALSE(
        bridgeStatusReport(starting, std::nullopt, MIDIBackendChoice::jack, std::nullopt, addresses)
            .contains("addresses"));
}

TEST(BridgeStatusReport, AFailedStartUpReportsItsError) {
    const nlohmann::json report =
        bridgeStatusReport(std::nullopt, "The command ledger has an unknown or corrupted format.",
                           MIDIBackendChoice::jack);
    EXPECT_EQ(bridgeStatusLines(report),
              "Startup error: The command ledger has an unknown or corrupted format.\n");
    EXPECT_EQ(
        bridgeStatusLines(bridgeStatusReport(std::nullopt, std::nullopt, MIDIBackendChoice::jack)),
        "Startup error: unknown\n");
}

} // namespace
} // namespace varnello
