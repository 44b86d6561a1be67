// What `osc backup add|remove|list` do apart from reaching a bridge: the change by
// the preferences' rules and texts on a real file, and what they print.

#include "app/OSCBackupCommands.h"

#include "app/BridgeStatusReport.h"
#include "core/JsonFilePreferenceStore.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

namespace varnello {
namespace {

class OSCBackupCommandsTest : public ::testing::Test {
protected:
    testing::TemporaryFolder folder;
    std::filesystem::path file = folder.path() / "TessaroBridge" / "preferences.json";
    // Each test's preferences are backed by a JSON file under its own temporary folder.
    BridgePreferences preferences{std::make_unique<JsonFilePreferenceStore>(file, nullptr)};
};

TEST_F(OSCBackupCommandsTest, ChangesFollowThePreferencesRulesAndTexts) {
    const struct {
        OSCBackupChange change;
        std::string text;
        std::optional<std::string> refusal;
    } steps[] = {
        {OSCBackupChange::add, "10.0.0.2:53000", std::nullopt},
        {OSCBackupChange::add, "[::1]:9000", std::nullopt},
        {OSCBackupChange::add, " 10.0.0.2 :53000",
         "\u201810.0.0.2:53000\u2019 is already a backup destination."},
        {OSCBackupChange::add, "10.0.0.3", "The UDP port must be between 1 and 65535."},
        {OSCBackupChange::add, "studio mac:53000", "Enter a valid host name or IP address."},
        {OSCBackupChange::remove, "10.0.0.9:53000",
         "\u201810.0.0.9:53000\u2019 is not a backup destination."},
        {OSCBackupChange::remove, "10.0.0.2:53000", std::nullopt},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(changeOSCBackups(preferences, step.change, step.text), step.refusal) << step.text;
    }
    EXPECT_EQ(preferences.oscBackupList().destinations(),
              (std::vector<OSCBackupDestination>{{"::1", 9000}}));
}

TEST_F(OSCBackupCommandsTest, PrintedLines) {
    // The printed address is the normalized one: spaces are trimmed, and ::1:9000 is split at its
    // last colon and bracketed. Passing false for the last argument adds the line saying the
    // change applies from the next start.
    EXPECT_EQ(oscBackupChangedLines(OSCBackupChange::add, " 10.0.0.2:53000", true),
              "Backup 10.0.0.2:53000 added.\n");
    EXPECT_EQ(oscBackupChangedLines(OSCBackupChange::remove, "::1:9000", false),
              "Backup [::1]:9000 removed.\n"
              "Varnello Bridge is not running; the change applies from its next start.\n");

    EXPECT_EQ(storedOSCBackupLines(preferences.oscBackupList()), "No OSC backup destinations.\n");
    // Written behind the preferences object's back, yet the next listing shows the new content.
    // The invalid second entry is reported by its position, 2, with the host error text.
    testing::writeFile(file, R"({"oscBackupDestinations": [{"host": "10.0.0.2", "port": 53000},
        {"host": "a b", "port": 1}]})");
    EXPECT_EQ(storedOSCBackupLines(preferences.oscBackupList()),
              "Backup 10.0.0.2:53000\n"
              "Backup destination 2 is ignored: Enter a valid host name or IP address.\n");

    BridgeRuntimeSnapshot snapshot{BridgeIdentity{std::string(64, 'b'), "Studio"},
                                   BridgeServerState::ready(40123),
                                   0,
                                   OSCForwardingConfiguration{},
                                   std::nullopt,
                                   {},
                                   {},
                                   {}};
    const auto running = [&snapshot] {
        // The status report is dumped and parsed again, so runningOSCBackupLines reads only the
        // JSON form of the snapshot.
        return runningOSCBackupLines(nlohmann::json::parse(
            bridgeStatusReport(snapshot, std::nullopt, MIDIBackendChoice::jack).dump()));
    };
    EXPECT_EQ(running(), "No OSC backup destinations.\n");
    // The three counts are printed as cues sent, refused and skipped, in that order, and the
    // failed send shows its errno number.
    snapshot.oscBackups = {{{"10.0.0.2", 53000}, OSCBackupState::sendFailed(111), 3, 4, 0}};
    snapshot.oscBackupProblems = {"Backup destination 2 is ignored: There can be at most 8 "
                                  "backup destinations."};
    EXPECT_EQ(running(), "Backup 10.0.0.2:53000 \u2014 last send failed: Could not send the OSC "
                         "message over UDP (errno 111). (cues sent 3, refused 4, skipped 0)\n"
                         "Backup destination 2 is ignored: There can be at most 8 backup "
                         "destinations.\n");
}

} // namespace
} // namespace varnello
