// The tray as a person sees it: tray-shot runs the real binary on a private X
// server with a tray host, clicks the icon and photographs the tray and the open
// menu. The menu's items are read back from the running program, as Qt holds
// them, through its VARNELLO_PRINT_MENU diagnostic.

#include "ChildProcess.h"
#include "app/NetworkAddresses.h"
#include "support/TemporaryFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

class TrayShotTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(trayShot)) {
            GTEST_SKIP() << "tray-shot is not beside this checkout: " << trayShot;
        }
    }

    // Runs tray-shot on the bridge with these arguments; true when both
    // screenshots were taken (with the host "none": the window's).
    bool photograph(const std::vector<std::string>& arguments, const std::string& host = "xembed") {
        std::vector<std::string> command{binary};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return photographCommand(command, host);
    }

    // The same with any command in the bridge's place.
    bool photographCommand(const std::vector<std::string>& program, const std::string& host) {
        std::vector<std::string> command{"/bin/bash", trayShot, "--out",    shots.string(),
                                         "--host",    host,     "--button", "right",
                                         "--wait",    "60",     "--"};
        command.insert(command.end(), program.begin(), program.end());
        const ChildProcess::Environment environment{
            {{"XDG_DATA_HOME", (folder.path() / "data").string()},
             {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
             {"VARNELLO_PRINT_MENU", "1"}},
            {"JOURNAL_STREAM"}};
        // The first run on a fresh machine installs tray-shot's tools.
        const auto status =
            testing::runToEnd(command, environment, folder.path() / "tray-shot.out", 240s);
        return status == 0;
    }

    // A port preference the bridge refuses: its start fails before the ledger,
    // whatever MIDI system this machine has.
    void refuseThePortPreference() const {
        const auto preferences = folder.path() / "config" / "TessaroBridge";
        std::filesystem::create_directories(preferences);
        testing::writeFile(preferences / "preferences.json", R"({"iPadPort": 0})");
    }

    std::string trayShotOutput() const {
        return testing::readFile(folder.path() / "tray-shot.out");
    }

    // The last menu (or window) the program rendered before it was photographed and
    // stopped.
    nlohmann::json lastMenu(const std::string& prefix = "varnello-menu: ") const {
        return lastLine(shots / "command.log", prefix);
    }

    // The JSON of the last line that starts with `prefix` in the log.
    static nlohmann::json lastLine(const std::filesystem::path& file, const std::string& prefix) {
        std::istringstream log(testing::readFile(file));
        std::string last;
        for (std::string line; std::getline(log, line);) {
            if (line.rfind(prefix, 0) == 0) {
                last = line.substr(prefix.size());
            }
        }
        return last.empty() ? nlohmann::json() : nlohmann::json::parse(last);
    }

    static bool isPNG(const std::filesystem::path& file) {
        return testing::readFile(file).rfind("\x89PNG\r\n\x1a\n", 0) == 0;
    }

    static std::vector<std::string> titles(const nlohmann::json& menu) {
        std::vector<std::string> result;
        for (const auto& entry : menu) {
            result.push_back(entry.contains("separator") ? "---"
                                                         : entry["title"].get<std::string>());
        }
        return result;
    }

    testing::TemporaryFolder folder;
    std::filesystem::path shots = folder.path() / "shots";
    const std::string binary = VARNELLO_BRIDGE_BINARY;
    const std::string trayShot = VARNELLO_TRAY_SHOT;
};

// The titles of a running bridge's entries, its state line read as "ready".
const std::vector<std::string> runningBridgeTitles{"Varnello Bridge",
                                                   "ready",
                                                   "0 iPads connected",
                                                   "---",
                                                   "MIDI port: Varnello Bridge",
                                                   "MIDI destinations",
                                                   "OSC to 127.0.0.1:9000",
                                                   "OSC-instellingen\u2026",
                                                   "---",
                                                   "Kopieer Bridge-ID",
                                                   "---",
                                                   "Stop Varnello Bridge"};

TEST_F(TrayShotTest, RunningBridgeShowsItsFullMenu) {
    if (std::getenv("VARNELLO_TEST_JACK") == nullptr) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    ASSERT_TRUE(photograph({"--midi=jack"})) << trayShotOutput();
    EXPECT_TRUE(isPNG(shots / "tray.png"));
    EXPECT_TRUE(isPNG(shots / "menu.png"));

    const nlohmann::json menu = lastMenu();
    ASSERT_EQ(menu.size(), 12u) << testing::readFile(shots / "command.log");
    auto shown = titles(menu);
    EXPECT_TRUE(std::regex_match(shown[1], std::regex(R"(Beschikbaar via wifi \(TCP \d+\))")))
        << shown[1];
    shown[1] = "ready";
    EXPECT_EQ(shown, runningBridgeTitles);
    // What the JACK server offers, or a line that says it offers nothing.
    EXPECT_FALSE(menu[5]["submenu"].empty()) << menu[5];
    EXPECT_EQ(menu[6]["check"], "on");
    EXPECT_EQ(menu[6]["enabled"], true);
    EXPECT_EQ(menu[7]["shortcut"], "Ctrl+,");
    EXPECT_EQ(menu[11]["shortcut"], "Ctrl+Q");
    for (const int information : {0, 1, 2, 4}) {
        EXPECT_EQ(menu[information]["enabled"], false) << information;
    }
}

TEST_F(TrayShotTest, FailedStartUpShowsTheErrorLine) {
    refuseThePortPreference();
    ASSERT_TRUE(photograph({"--midi=jack"})) << trayShotOutput();
    EXPECT_TRUE(isPNG(shots / "tray.png"));
    EXPECT_TRUE(isPNG(shots / "menu.png"));

    const nlohmann::json menu = lastMenu();
    ASSERT_EQ(menu.size(), 4u) << testing::readFile(shots / "command.log");
    const auto shown = titles(menu);
    EXPECT_EQ(shown[0], "Varnello Bridge");
    EXPECT_EQ(shown[1].rfind("Startup error: The preference \u2018iPadPort\u2019", 0), 0u)
        << shown[1];
    EXPECT_EQ(menu[1]["enabled"], false);
    EXPECT_EQ(shown[2], "---");
    EXPECT_EQ(shown[3], "Stop Varnello Bridge");
    EXPECT_EQ(menu[3]["shortcut"], "Ctrl+Q");
}

// Where the desktop has no tray (GNOME without its extension) the bridge shows its
// window, with the menu's entries.
TEST_F(TrayShotTest, WithoutATrayTheRunningBridgeShowsItsWindow) {
    if (std::getenv("VARNELLO_TEST_JACK") == nullptr) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    ASSERT_TRUE(photograph({"--midi=jack"}, "none")) << trayShotOutput();
    EXPECT_TRUE(isPNG(shots / "window.png"));

    nlohmann::json window = lastMenu("varnello-window: ");
    // The menu's entries, then the addresses to type, one for each of this computer's.
    const auto port = std::regex_replace(titles(window).at(1), std::regex(R"(\D)"), "");
    const auto addresses = addressesToType(reachableAddresses(), std::stoi(port));
    ASSERT_EQ(window.size(), 12u + (addresses.empty() ? 0 : 2 + addresses.size()))
        << testing::readFile(shots / "command.log");
    const auto below = titles(window);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_EQ(below.at(14 + i), addresses[i]);
    }
    window.erase(window.begin() + 12, window.end());
    EXPECT_EQ(window, lastMenu());
    auto shown = titles(window);
    EXPECT_TRUE(std::regex_match(shown[1], std::regex(R"(Beschikbaar via wifi \(TCP \d+\))")))
        << shown[1];
    shown[1] = "ready";
    EXPECT_EQ(shown, runningBridgeTitles);
    EXPECT_EQ(window[6]["check"], "on");
    EXPECT_EQ(window[11]["shortcut"], "Ctrl+Q");
}

TEST_F(TrayShotTest, WithoutATrayAFailedStartUpShowsItsWindow) {
    refuseThePortPreference();
    ASSERT_TRUE(photograph({"--midi=jack"}, "none")) << trayShotOutput();
    EXPECT_TRUE(isPNG(shots / "window.png"));

    const nlohmann::json window = lastMenu("varnello-window: ");
    ASSERT_EQ(window.size(), 4u) << testing::readFile(shots / "command.log");
    EXPECT_EQ(window, lastMenu());
    const auto shown = titles(window);
    EXPECT_EQ(shown[1].rfind("Startup error: The preference \u2018iPadPort\u2019", 0), 0u)
        << shown[1];
    EXPECT_EQ(window[1]["enabled"], false);
    EXPECT_EQ(shown[3], "Stop Varnello Bridge");
}

// After a few cues, accepted and rejected, the window lists them newest first, the
// rejected ones standing out, and the menu's line names the last one. The script
// starts the bridge beside a tray of its own, sends the cues, takes the tray away and
// has a second start show the window, which tray-shot photographs.
TEST_F(TrayShotTest, TheWindowListsTheRecentCuesNewestFirst) {
    if (std::getenv("VARNELLO_TEST_JACK") == nullptr) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    std::filesystem::create_directories(folder.path() / "config" / "TessaroBridge");
    std::ofstream(folder.path() / "config" / "TessaroBridge" / "preferences.json")
        << R"({"oscForwardingEnabled": false})";
    const auto log = folder.path() / "bridge.log";
    ASSERT_TRUE(photographCommand(
        {"/usr/bin/python3", VARNELLO_WINDOW_AFTER_CUES, binary, log.string()}, "none"))
        << trayShotOutput() << testing::readFile(shots / "command.log") << testing::readFile(log);
    EXPECT_TRUE(isPNG(shots / "window.png"));

    const nlohmann::json rows = lastLine(log, "varnello-window-cues: ");
    const std::string failedBefore = "rejected: This command failed previously and will not be "
                                     "retried.";
    const struct {
        std::string iPad;
        std::string cue;
        std::string answer;
    } expected[] = {{"Stage Left", "MIDI B0 07 5A C0 05", "accepted"},
                    {"Keys", "OSC /cue/12/go", failedBefore},
                    {"Keys", "MIDI 90 3C 64", "duplicate"},
                    {"Keys", "MIDI 80 3C 00", "accepted"},
                    {"Stage Left", "OSC /cue/12/go", "rejected: OSC forwarding is disabled."},
                    {"Stage Left", "MIDI 90 3C 64", "accepted"}};
    ASSERT_EQ(rows.size(), std::size(expected)) << testing::readFile(log);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]["iPad"], expected[i].iPad) << i;
        EXPECT_EQ(rows[i]["cue"], expected[i].cue) << i;
        EXPECT_EQ(rows[i]["answer"], expected[i].answer) << i;
        EXPECT_EQ(rows[i]["standsOut"], expected[i].answer.rfind("rejected", 0) == 0) << i;
        EXPECT_TRUE(
            std::regex_match(rows[i]["time"].get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d)")))
            << rows[i]["time"];
    }
    const auto menu = titles(lastLine(log, "varnello-menu: "));
    ASSERT_GE(menu.size(), 4u);
    EXPECT_TRUE(std::regex_match(
        menu[3], std::regex("Last cue \\d\\d:\\d\\d:\\d\\d \u00b7 Stage Left \u00b7 MIDI B0 07 5A "
                            "C0 05 \u00b7 accepted")))
        << menu[3];
    // The window's entries are the menu's; the addresses to type follow them.
    auto window = titles(lastLine(log, "varnello-window: "));
    ASSERT_GE(window.size(), menu.size());
    window.resize(menu.size());
    EXPECT_EQ(window, menu);
}

// A StatusNotifierItem host (as KDE Plasma's, or GNOME's AppIndicator extension)
// draws the icon and the menu itself; then no window is needed.
TEST_F(TrayShotTest, AStatusNotifierHostShowsTheMenuAndNoWindow) {
    if (std::getenv("VARNELLO_TEST_JACK") == nullptr) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    ASSERT_TRUE(photograph({"--midi=jack"}, "sni")) << trayShotOutput();
    EXPECT_TRUE(isPNG(shots / "tray.png"));
    EXPECT_TRUE(isPNG(shots / "menu.png"));
    EXPECT_EQ(lastMenu().size(), 12u) << testing::readFile(shots / "command.log");
    EXPECT_TRUE(lastMenu("varnello-window: ").is_null())
        << testing::readFile(shots / "command.log");
}

} // namespace
} // namespace varnello
