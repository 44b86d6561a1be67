// The real varnello-bridge binary: its command line, its start-up failures, the
// refusal of a second bridge for the same user, and stopping on a signal.

#include "ChildProcess.h"
#include "HeadlessEndToEndTest.h"
#include "Occurrences.h"
#include "app/NetworkAddresses.h"
#include "app/ReadyLine.h"
#include "ledger/CommandLedgerLockError.h"
#include "support/TemporaryFolder.h"
#include "support/Uuid.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Splits at each newline. A last line without a newline is kept, and a trailing newline adds no
// empty line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        result.push_back(line);
    }
    return result;
}

// Every file below a folder with its bytes and modification time.
std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>>
folderState(const std::filesystem::path& folder) {
    // Keyed by path, regular files only. The folder must exist, because the directory iterator
    // throws otherwise. Two snapshots compare equal only if no file was added, removed, rewritten
    // or touched.
    std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            state[entry.path().string()] = {testing::readFile(entry.path()),
                                            entry.last_write_time()};
        }
    }
    return state;
}

// A display whose desktop offers no system tray: Qt's offscreen platform.
ChildProcess::Environment withoutTray(ChildProcess::Environment environment) {
    // A display is set, so the program sees a graphical session, but the offscreen platform gives
    // it no system tray. The tests below read the menu and window from the "varnello-menu: " and
    // "varnello-window: " lines this run prints.
    environment.set["DISPLAY"] = ":97";
    environment.set["QT_QPA_PLATFORM"] = "offscreen";
    environment.set["VARNELLO_PRINT_MENU"] = "1";
    return environment;
}

using testing::occurrences;

// Every test gets a fresh temporary folder that serves as the user's data and configuration, and
// each run writes its output to its own log file there.
class ProgramTest : public ::testing::Test {
protected:
    // A user of its own: data and configuration in the temporary folder, no
    // graphical session and no session bus, logs on standard error.
    ChildProcess::Environment environment() const {
        // The first list sets variables and the second removes them. The bus address names a
        // socket path in the folder where nothing listens, so no session bus answers.
        return ChildProcess::Environment{
            {{"XDG_DATA_HOME", (folder.path() / "data").string()},
             {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder.path() / "no-bus").string()}},
            {"DISPLAY", "WAYLAND_DISPLAY", "JOURNAL_STREAM"}};
    }

    std::filesystem::path outputFile(const std::string& name) const {
        return folder.path() / (name + ".log");
    }

    // Tests that start a bridge on JACK are skipped when this marker variable is not set.
    static bool jackAvailable() { return std::getenv("VARNELLO_TEST_JACK") != nullptr; }

    testing::TemporaryFolder folder;
    const std::string binary = VARNELLO_BRIDGE_BINARY;
};

// Each row runs the binary to its end within 10 s. It checks the exit status (0 for --help and
// --version, 2 for a refused line) and that the text appears somewhere in the output.
TEST_F(ProgramTest, CommandLine) {
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    } cases[] = {
        {{"--version"}, 0, "varnello-bridge " VARNELLO_VERSION "\n"},
        {{"--help"}, 0, "Usage: varnello-bridge [--headless] [--midi=auto|alsa|jack] [--port N]\n"},
        {{"--headless", "--help"}, 0, "Usage: varnello-bridge"},
        {{"--bogus"},
         2,
         "varnello-bridge: Unknown option \u2018--bogus\u2019.\n"
         "Try \u2018varnello-bridge --help\u2019.\n"},
        {{"--midi=coremidi"}, 2, "not \u2018coremidi\u2019."},
        {{"--headless", "jack"}, 2, "Unknown option \u2018jack\u2019."},
        {{"--headless", "--port", "0"},
         2,
         "varnello-bridge: The option \u2018--port\u2019 needs a TCP port between 1 and 65535, "
         "not \u20180\u2019.\n"},
        {{"--port=65536", "--headless"}, 2, "not \u201865536\u2019."},
        {{"--port", "-1"}, 2, "not \u2018-1\u2019."},
        {{"--port", "ipad"}, 2, "not \u2018ipad\u2019."},
        {{"--headless", "--port"}, 2, "The option \u2018--port\u2019 needs a value."},
    };
    int run = 0;
    for (const auto& c : cases) {
        std::vector<std::string> command{binary};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        // A numbered file per row keeps one row's output from being read as another's.
        const auto file = outputFile("command-line-" + std::to_string(run++));
        EXPECT_EQ(testing::runToEnd(command, environment(), file, 10s), c.status)
            << testing::readFile(file);
        EXPECT_NE(testing::readFile(file).find(c.output), std::string::npos)
            << testing::readFile(file);
    }
    // Refused command lines start nothing.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "data"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "config"));
}

// A MIDI system that cannot be opened no longer stops the start: a preference
// that is not a port does.
TEST_F(ProgramTest, StartUpErrorWithoutDisplayExitsWithStatusOne) {
    // A port of 0 in the preferences is refused when the bridge starts, and the program ends with
    // status 1.
    testing::writeFile(folder.path() / "config" / "TessaroBridge" / "preferences.json",
                       R"({"iPadPort": 0})");
    const auto file = outputFile("bad-port");
    // No --headless: without a graphical session the program runs headless anyway.
    EXPECT_EQ(testing::runToEnd({binary, "--midi=alsa"}, environment(), file, 20s), 1);
    const auto log = lines(testing::readFile(file));
    std::vector<std::string> lifecycle;
    for (const std::string& line : log) {
        // Only the lifecycle lines are kept. Each one loses the text up to its first space, so the
        // comparisons begin at the level word.
        if (line.find(" orvane.TessaroBridge lifecycle: ") != std::string::npos) {
            lifecycle.push_back(line.substr(line.find(' ') + 1));
        }
    }
    // Exactly five lifecycle lines, in this order: headless, no bus, start, the port error, no
    // notification server.
    ASSERT_EQ(lifecycle.size(), 5u) << testing::readFile(file);
    EXPECT_EQ(lifecycle[0], "default orvane.TessaroBridge lifecycle: No graphical session "
                            "(neither DISPLAY nor WAYLAND_DISPLAY is set): running headless.");
    // rfind with position 0 is a starts-with test: it gives 0 only when the line begins with the
    // text.
    EXPECT_EQ(lifecycle[1].rfind("default orvane.TessaroBridge lifecycle: No session D-Bus: "
                                 "Varnello Bridge keeps serving",
                                 0),
              0u)
        << lifecycle[1];
    EXPECT_EQ(lifecycle[2], "info orvane.TessaroBridge lifecycle: Varnello Bridge start");
    EXPECT_EQ(lifecycle[3], "error orvane.TessaroBridge lifecycle: Could not start Bridge: The "
                            "preference \u2018iPadPort\u2019 must be a TCP port between 1 and "
                            "65535, not \u20180\u2019.");
    EXPECT_EQ(lifecycle[4].rfind("default orvane.TessaroBridge lifecycle: No desktop notification "
                                 "server answered",
                                 0),
              0u)
        << lifecycle[4];
    // The first log line is the one that says it runs headless.
    EXPECT_NE(log.front().find("running headless"), std::string::npos);
}

TEST_F(ProgramTest, SecondBridgeIsRefusedWithoutTouchingTheLedger) {
    if (!jackAvailable()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    // The first bridge holds the ledger while the second one is tried.
    ChildProcess first({binary, "--headless", "--midi=jack"}, environment(), outputFile("first"));
    // This status line means the first bridge is serving, so it already holds the ledger.
    ASSERT_TRUE(first.waitForOutput("Server status: Beschikbaar via wifi (TCP ", 20s))
        << first.output();
    const auto ledgerFolder = folder.path() / "data" / "TessaroBridge";
    // The ledger folder's files, bytes and times, before the second bridge runs.
    const auto before = folderState(ledgerFolder);

    const auto file = outputFile("second");
    EXPECT_EQ(testing::runToEnd({binary, "--headless", "--midi=jack"}, environment(), file, 20s),
              1);
    const std::string second = testing::readFile(file);
    EXPECT_NE(second.find(std::string("error orvane.TessaroBridge lifecycle: Could not start "
                                      "Bridge: ") +
                          CommandLedgerLockError::alreadyInUse().what()),
              std::string::npos)
        << second;
    // The second bridge never reaches its coordinator.
    EXPECT_EQ(second.find("Bridge-coordinator gereed"), std::string::npos) << second;
    EXPECT_EQ(folderState(ledgerFolder), before);

    // The tray application says the same in its menu's start-up error line, and
    // stays to show it.
    {
        // The tray process lives only inside this block, so it has exited before the ledger is
        // compared again.
        ChildProcess tray({binary, "--midi=jack"}, withoutTray(environment()),
                          outputFile("second-tray"));
        ASSERT_TRUE(tray.waitForOutput("varnello-menu: ", 20s)) << tray.output();
        EXPECT_NE(tray.output().find(std::string("\"title\":\"Startup error: ") +
                                     CommandLedgerLockError::alreadyInUse().what() + "\""),
                  std::string::npos)
            << tray.output();
        // The tray application stays running after the failed start, to show the error.
        EXPECT_TRUE(tray.running());
        tray.sendSignal(SIGTERM);
        EXPECT_EQ(tray.waitForExit(10s), 0) << tray.output();
    }
    // Neither the headless refusal nor the tray refusal changed any file in the ledger folder.
    EXPECT_EQ(folderState(ledgerFolder), before);

    // The first bridge was unaffected by both refusals and still stops with status 0.
    EXPECT_TRUE(first.running());
    first.sendSignal(SIGTERM);
    EXPECT_EQ(first.waitForExit(10s), 0) << first.output();
}

TEST_F(ProgramTest, StopsOnSignalWithStatusZero) {
    if (!jackAvailable()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    // A new bridge for each signal, each with a log named after its signal, so one run cannot
    // satisfy the other's check.
    for (const auto& [number, name] :
         {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
        ChildProcess bridge({binary, "--headless", "--midi=jack"}, environment(), outputFile(name));
        // The bridge must be serving before the signal, so the test stops a running bridge rather
        // than one still starting.
        ASSERT_TRUE(bridge.waitForOutput("Server status: Beschikbaar via wifi (TCP ", 20s))
            << bridge.output();
        bridge.sendSignal(number);
        EXPECT_EQ(bridge.waitForExit(10s), 0) << bridge.output();
        EXPECT_NE(bridge.output().find(std::string("lifecycle: Stopping on ") + name + "."),
                  std::string::npos)
            << bridge.output();
    }
}

// Without a system tray the bridge logs that once, shows a window whose entries start with the
// menu's entries, and keeps serving until SIGTERM.
TEST_F(ProgramTest, WithoutASystemTrayItShowsItsWindowAndKeepsServing) {
    if (!jackAvailable()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    ChildProcess bridge({binary, "--midi=jack"}, withoutTray(environment()), outputFile("no-tray"));
    ASSERT_TRUE(bridge.waitForOutput("Server status: Beschikbaar via wifi (TCP ", 20s))
        << bridge.output();
    const std::string noTray = "error orvane.TessaroBridge lifecycle: The desktop offers no "
                               "system tray: Varnello Bridge shows its window instead.";
    EXPECT_EQ(occurrences(bridge.output(), noTray), 1u) << bridge.output();
    // The window's entries are the menu's, line for line.
    ASSERT_TRUE(bridge.waitForOutput("varnello-window: ", 10s)) << bridge.output();
    // The address hint appears only on a machine with a reachable address, so the wait is skipped
    // otherwise.
    if (!reachableAddresses().empty()) {
        ASSERT_TRUE(bridge.waitForOutput("type one of these addresses", 10s)) << bridge.output();
    }
    const auto printed = lines(bridge.output());
    std::string menu;
    std::string window;
    // Only the last menu line and the last window line are kept.
    for (const std::string& line : printed) {
        if (line.rfind("varnello-menu: ", 0) == 0) {
            // 15 and 17 are the lengths of "varnello-menu: " and "varnello-window: ", so what
            // remains is the JSON.
            menu = line.substr(15);
        } else if (line.rfind("varnello-window: ", 0) == 0) {
            window = line.substr(17);
        }
    }
    // Then the addresses to type, one for each of this computer's.
    auto shown = nlohmann::json::parse(window);
    const auto listed = nlohmann::json::parse(menu);
    const auto addresses =
        addressesToType(reachableAddresses(), testing::readyPort(bridge.output()));
    // The window holds the menu's entries, then two more entries and one per address when there
    // are any addresses. For example, 6 menu entries and 2 addresses give 6 + 2 + 2 = 10.
    ASSERT_EQ(shown.size(), listed.size() + (addresses.empty() ? 0 : 2 + addresses.size()))
        << window;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // The address titles follow the menu's entries and the two entries after them, in the
        // order addressesToType gives.
        EXPECT_EQ(shown.at(listed.size() + 2 + i)["title"], addresses[i]);
    }
    // Once the extra entries are cut off, what is left must equal the menu entry for entry.
    shown.erase(shown.begin() + static_cast<std::ptrdiff_t>(listed.size()), shown.end());
    EXPECT_EQ(shown, listed);
    EXPECT_NE(window.find("\"title\":\"OSC to 127.0.0.1:9000\""), std::string::npos) << window;
    EXPECT_EQ(bridge.output().find("running headless"), std::string::npos);
    bridge.sendSignal(SIGTERM);
    EXPECT_EQ(bridge.waitForExit(10s), 0) << bridge.output();
}

// A start-up error from the preferences does not end the tray application: its menu shows the
// error, and a signal still stops it with status 0.
TEST_F(ProgramTest, TrayApplicationStaysAliveAfterAFailedStartUp) {
    testing::writeFile(folder.path() / "config" / "TessaroBridge" / "preferences.json",
                       R"({"iPadPort": 0})");
    ChildProcess bridge({binary, "--midi=jack"}, withoutTray(environment()),
                        outputFile("tray-failed"));
    ASSERT_TRUE(bridge.waitForOutput("varnello-menu: ", 20s)) << bridge.output();
    EXPECT_NE(bridge.output().find("lifecycle: Could not start Bridge: "), std::string::npos);
    EXPECT_NE(
        bridge.output().find("\"title\":\"Startup error: The preference \u2018iPadPort\u2019"),
        std::string::npos)
        << bridge.output();
    EXPECT_TRUE(bridge.running());
    bridge.sendSignal(SIGINT);
    EXPECT_EQ(bridge.waitForExit(10s), 0) << bridge.output();
}

// Without a MIDI system the bridge runs, and its menu says why MIDI is missing.
TEST_F(ProgramTest, TrayWithoutAnyMIDISystemShowsTheErrorAndItsHintBelowThePort) {
    // The test needs a machine without an ALSA sequencer, so that opening MIDI fails.
    if (std::filesystem::exists("/dev/snd/seq")) {
        GTEST_SKIP() << "this machine has an ALSA sequencer";
    }
    ChildProcess bridge({binary, "--midi=alsa"}, withoutTray(environment()),
                        outputFile("tray-without-midi"));
    ASSERT_TRUE(bridge.waitForOutput("varnello-menu: ", 20s)) << bridge.output();
    std::vector<std::string> titles;
    for (const std::string& line : lines(bridge.output())) {
        if (line.rfind("varnello-menu: ", 0) == 0) {
            // The list is cleared at each menu line, so only the titles of the last menu printed
            // are kept.
            titles.clear();
            for (const auto& entry : nlohmann::json::parse(line.substr(15))) {
                titles.push_back(entry.value("title", ""));
            }
        }
    }
    const auto port = std::find(titles.begin(), titles.end(), "MIDI port: Varnello Bridge");
    // The MIDI port entry needs at least two entries after it: the error and its hint.
    ASSERT_TRUE(port != titles.end() && titles.end() - port >= 3) << bridge.output();
    EXPECT_EQ(port[1],
              "Startup error: CoreMIDI could not perform \u2018Create MIDI client\u2019 (-2).");
    // Which of the sequencer's hints depends on the kernel this runs on.
    EXPECT_TRUE(port[2] == "This kernel has no ALSA sequencer: use a JACK server (--midi=jack)." ||
                port[2] == "The ALSA sequencer module is not loaded: run \u2018sudo modprobe "
                           "snd-seq\u2019.")
        << port[2];
    // A MIDI failure does not count as a failed bridge start; the bridge keeps running.
    EXPECT_EQ(bridge.output().find("Could not start Bridge"), std::string::npos) << bridge.output();
    EXPECT_TRUE(bridge.running());
    bridge.sendSignal(SIGINT);
    EXPECT_EQ(bridge.waitForExit(10s), 0) << bridge.output();
}

// A stop while an agent request is still waiting for the iPad answers the agent with "unavailable"
// before the process exits with status 0.
TEST_F(ProgramTest, StoppingAnswersPendingAgentRequests) {
    if (!jackAvailable()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    ChildProcess bridge({binary, "--headless", "--midi=jack"}, environment(),
                        outputFile("stopping"));
    ASSERT_TRUE(bridge.waitForOutput("Server status: Beschikbaar via wifi (TCP ", 20s))
        << bridge.output();
    std::smatch match;
    const std::string log = bridge.output();
    // The port is read from the status line itself, because the bridge picks it at start-up.
    ASSERT_TRUE(std::regex_search(log, match, std::regex(R"(Beschikbaar via wifi \(TCP (\d+)\))")));
    const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));

    // An iPad that offers the Agent API, and a request it never answers.
    endtoend::FramedConnection iPad(port);
    ASSERT_TRUE(iPad.connected());
    // The bridge's first message is read before the hello is sent.
    ASSERT_TRUE(iPad.receive());
    // Announcing agentAPI is what makes the bridge forward agent requests to this iPad.
    ASSERT_TRUE(iPad.send(R"({"type":"hello","body":{"role":"tessaro","protocolVersion":1,)"
                          R"("peerID":"stopping-ipad","displayName":"Stopping iPad",)"
                          R"("capabilities":["agentAPI"]}})"));
    // The agent connects at the fixed port 54884, apart from the iPad's port.
    endtoend::FramedConnection agent(54884);
    ASSERT_TRUE(agent.connected());
    const std::string requestID = Uuid::random().text();
    ASSERT_TRUE(agent.send(R"({"type":"agentRequest","body":{"requestID":")" + requestID +
                           R"(","operation":"capabilities"}})"));
    // The request has reached the iPad, which never answers it, so it stays pending.
    const auto forwarded = iPad.receive();
    ASSERT_TRUE(forwarded) << bridge.output();
    ASSERT_EQ((*forwarded)["type"], "agentRequest");

    bridge.sendSignal(SIGTERM);
    // The answer comes from the bridge itself while it stops, not from the iPad.
    const auto response = agent.receive();
    ASSERT_TRUE(response) << bridge.output();
    EXPECT_EQ((*response)["type"], "agentResponse");
    EXPECT_EQ((*response)["body"]["requestID"], requestID);
    EXPECT_EQ((*response)["body"]["status"], "unavailable");
    EXPECT_EQ((*response)["body"]["detail"], "Varnello Bridge is stopping.");
    EXPECT_EQ(bridge.waitForExit(10s), 0) << bridge.output();
}

} // namespace
} // namespace varnello
