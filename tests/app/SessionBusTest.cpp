// The real program on a private session bus of the test's own (a dbus-daemon stopped
// by its pid): `varnello-bridge status` against a headless and a tray bridge, a second
// tray start showing the first one's window, and desktop notifications received by
// the test's notification server.

#include "ChildProcess.h"
#include "Occurrences.h"
#include "RealBridge.h"
#include "UdpReceiver.h"
#include "app/NetworkAddresses.h"
#include "app/ReadyLine.h"
#include "ledger/CommandLedger.h"
#include "ledger/PosixLedgerFileSystem.h"
#include "support/TemporaryFolder.h"
#include "support/Uuid.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

using testing::occurrences;

// Each test gets its own dbus-daemon on a socket inside the temporary folder. `environment()`
// points every child at that bus, so no child touches the user's own session bus.
class SessionBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // --nofork keeps the daemon as the direct child, so TearDown can signal it by pid.
        // --print-address=1 writes the address to its output, and waiting for "unix:path=" there
        // serves as the readiness check.
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=" + busAddress, "--print-address=1"},
            ChildProcess::Environment{}, folder.path() / "bus.log");
        ASSERT_TRUE(bus_->waitForOutput("unix:path=", 10s)) << bus_->output();
    }

    // The daemon is stopped only if SetUp created it and it is still running; an ASSERT failure in
    // SetUp can leave `bus_` unstarted.
    void TearDown() override {
        if (bus_ && bus_->running()) {
            bus_->sendSignal(SIGTERM);
            bus_->waitForExit(5s);
        }
    }

    // A user of its own on the private bus: data and configuration in the temporary
    // folder; without a graphical session unless `tray`, then on Qt's offscreen
    // platform, which offers no tray, so the window shows.
    ChildProcess::Environment environment(bool tray) const {
        ChildProcess::Environment environment{
            {{"XDG_DATA_HOME", (folder.path() / "data").string()},
             {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
             {"DBUS_SESSION_BUS_ADDRESS", busAddress}},
            {"DISPLAY", "WAYLAND_DISPLAY", "JOURNAL_STREAM"}};
        // For `tray`, the display, the offscreen platform and VARNELLO_PRINT_MENU are all set, and
        // the tests then find "varnello-window: " lines in the program's output.
        if (tray) {
            environment.set["DISPLAY"] = ":97";
            environment.set["QT_QPA_PLATFORM"] = "offscreen";
            environment.set["VARNELLO_PRINT_MENU"] = "1";
        }
        return environment;
    }

    // A port preference the bridge refuses: its start fails before the ledger,
    // whatever MIDI system this machine has.
    void refuseThePortPreference() const {
        // An iPadPort of 0 is refused, so the program fails its start before it opens the command
        // ledger.
        const auto preferences = folder.path() / "config" / "TessaroBridge";
        std::filesystem::create_directories(preferences);
        testing::writeFile(preferences / "preferences.json", R"({"iPadPort": 0})");
    }

    // Each name gets its own "<name>.log" in the folder, so every child's output can be read on
    // its own.
    std::filesystem::path file(const std::string& name) const {
        return folder.path() / (name + ".log");
    }

    // `varnello-bridge status` with these arguments: its status and output.
    std::pair<std::optional<int>, std::string> status(const std::vector<std::string>& arguments,
                                                      const std::string& name) {
        // `status` always runs with the headless environment on the test's bus. It waits up to 20
        // s and returns the exit status together with the whole output file.
        std::vector<std::string> command{binary, "status"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const auto exitStatus = testing::runToEnd(command, environment(false), file(name), 20s);
        return {exitStatus, testing::readFile(file(name))};
    }

    static bool jackAvailable() { return std::getenv("VARNELLO_TEST_JACK") != nullptr; }

    // Declared before `busAddress`, which is built from `folder.path()` when the fixture is
    // constructed.
    testing::TemporaryFolder folder;
    const std::string busAddress = "unix:path=" + (folder.path() / "bus").string();
    const std::string binary = VARNELLO_BRIDGE_BINARY;
    // Stays null until SetUp runs, which TearDown checks before signalling.
    std::unique_ptr<ChildProcess> bus_;
};

TEST_F(SessionBusTest, StatusWithoutARunningBridgeExitsThree) {
    auto [exitStatus, output] = status({}, "none");
    EXPECT_EQ(exitStatus, 3);
    EXPECT_EQ(output, "Varnello Bridge is not running.\n");
    // Without any session bus the answer is the same.
    auto noBus = environment(false);
    // A socket path in the folder where no daemon listens, so the program finds no session bus at
    // all.
    noBus.set["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (folder.path() / "no-bus").string();
    // Even with --json, the not-running answer is plain text and the exit status is 3.
    EXPECT_EQ(testing::runToEnd({binary, "status", "--json"}, noBus, file("no-bus"), 20s), 3);
    EXPECT_EQ(testing::readFile(file("no-bus")), "Varnello Bridge is not running.\n");
}

TEST_F(SessionBusTest, StatusOfAHeadlessBridgeAndItsSecondStartRefused) {
    if (!jackAvailable()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    // --midi=auto: the status names the system it settled on, not the choice.
    const int sequencer = ::open("/dev/snd/seq", O_RDWR | O_CLOEXEC);
    // If /dev/snd/seq opens, --midi=auto is expected to settle on ALSA; otherwise on JACK.
    const std::string serving = sequencer >= 0 ? "alsa" : "jack";
    if (sequencer >= 0) {
        ::close(sequencer);
    }
    ChildProcess bridge({binary, "--headless", "--midi=auto"}, environment(false),
                        file("headless"));
    ASSERT_TRUE(bridge.waitForOutput("Server status: Beschikbaar via wifi (TCP ", 20s))
        << bridge.output();
    std::smatch port;
    const std::string log = bridge.output();
    // Captures the TCP port's digits from the bridge's state line; `port[1]` is then used
    // throughout the test.
    ASSERT_TRUE(std::regex_search(log, port, std::regex(R"(Beschikbaar via wifi \(TCP (\d+)\))")));

    const auto [exitStatus, lines] = status({}, "status");
    EXPECT_EQ(exitStatus, 0) << lines;
    std::string addresses;
    // The expected address lines come from the same `reachableAddresses` and `addressesToType` the
    // program uses. With no address at all, a single warning line replaces the whole list.
    const auto reachable = reachableAddresses();
    for (const auto& address : addressesToType(reachable, std::stoi(port[1].str()))) {
        addresses += "  " + address + "\n";
    }
    addresses =
        reachable.empty()
            ? "No network interface has an address: iPads cannot reach this computer.\n"
            : "If an iPad does not find the bridge, type one of these addresses:\n" + addresses;
    EXPECT_EQ(lines, "Beschikbaar via wifi (TCP " + port[1].str() + ")\n" + addresses +
                         "0 iPads connected\n"
                         "OSC to 127.0.0.1:9000 (forwarding on)\n"
                         "MIDI: " +
                         serving +
                         ", port \u201cVarnello Bridge\u201d\n"
                         "Command ledger: 0 of 250000 insertions (0%)\n");

    // A connected iPad is listed by its display name under the count.
    const auto iPad = endtoend::connectIPad(static_cast<std::uint16_t>(std::stoi(port[1].str())));
    // The status is polled up to 50 times, 100 ms apart (5 s), because the bridge registers the
    // iPad's hello after `connectIPad` returns.
    ASSERT_NE(iPad, nullptr);
    std::string withIPad;
    for (int attempt = 0; attempt < 50; ++attempt) {
        withIPad = status({}, "status-ipad").second;
        if (withIPad.find("1 iPad connected\n  Test iPad\n") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(withIPad.find("1 iPad connected\n  Test iPad\n"), std::string::npos) << withIPad;

    const auto [jsonStatus, json] = status({"--json"}, "status-json");
    EXPECT_EQ(jsonStatus, 0) << json;
    const auto report = nlohmann::json::parse(json);
    EXPECT_EQ(report["state"], "Beschikbaar via wifi (TCP " + port[1].str() + ")");
    EXPECT_EQ(report["iPadsConnected"], 1);
    EXPECT_EQ(report["iPads"], nlohmann::json::array({"Test iPad"}));
    EXPECT_EQ(report["osc"]["line"], "OSC to 127.0.0.1:9000");
    EXPECT_EQ(report["midi"]["backend"], serving);
    EXPECT_EQ(report["ledger"]["maximum"], 250000);

    // A second service is still refused by the ledger's lock, with status 1.
    EXPECT_EQ(testing::runToEnd({binary, "--headless", "--midi=jack"}, environment(false),
                                file("second"), 20s),
              1);
    // The second service's start fails on the ledger's lock with status 1, and its output names
    // the running bridge.
    EXPECT_NE(testing::readFile(file("second"))
                  .find("Could not start Bridge: Varnello Bridge is already running"),
              std::string::npos)
        << testing::readFile(file("second"));

    // set-aside never runs beside a bridge; status reads the ledger all the same.
    EXPECT_EQ(testing::runToEnd({binary, "ledger", "set-aside", "--yes"}, environment(false),
                                file("set-aside"), 20s),
              1);
    // `ledger set-aside` is refused while a bridge runs, but `ledger status` still reads the
    // ledger and exits 0.
    EXPECT_NE(testing::readFile(file("set-aside")).find("Varnello Bridge is running"),
              std::string::npos)
        << testing::readFile(file("set-aside"));
    EXPECT_EQ(testing::runToEnd({binary, "ledger", "status"}, environment(false),
                                file("ledger-status"), 20s),
              0)
        << testing::readFile(file("ledger-status"));

    // Once the bridge has exited, `status` is back to "not running", with exit status 3.
    bridge.sendSignal(SIGTERM);
    EXPECT_EQ(bridge.waitForExit(10s), 0) << bridge.output();
    EXPECT_EQ(status({}, "after").first, 3);
}

// Regression: the names came over the Agent API port, which another user's bridge may
// hold, and the count included connections that never said hello.
TEST_F(SessionBusTest, StatusCountsAndNamesTheIPadsThatSaidHelloFromItsOwnServer) {
    if (!jackAvailable()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    // Another program holds the Agent API port: this bridge's Agent API is closed.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The test binds a listening socket to loopback port 54884 with SO_REUSEADDR, so the bridge
    // cannot take that port for itself.
    sockaddr_in agentPort{};
    agentPort.sin_family = AF_INET;
    agentPort.sin_port = htons(54884);
    agentPort.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&agentPort), sizeof agentPort), 0);
    ASSERT_EQ(::listen(other, 4), 0);

    // OSC to a host whose lookup never returns, once a command asks for it.
    testing::writeFile(folder.path() / "config" / "TessaroBridge" / "preferences.json",
                       R"({"oscForwardingHost": "stage.invalid"})");
    // The same blocking-lookup shim as in the supervision test, here combined with a different
    // host in the preferences.
    const auto lookupBegan = folder.path() / "lookup-began";
    auto withShim = environment(false);
    std::string asanOptions = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asanOptions += (asanOptions.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    withShim.set["LD_PRELOAD"] = VARNELLO_BLOCKING_LOOKUP_SHIM;
    withShim.set["VARNELLO_BLOCKED_LOOKUP_MARK"] = lookupBegan.string();
    withShim.set["ASAN_OPTIONS"] = asanOptions;
    ChildProcess bridge({binary, "--headless", "--midi=jack"}, withShim, file("names"));
    ASSERT_TRUE(bridge.waitForOutput("Server status: Beschikbaar via wifi (TCP ", 20s))
        << bridge.output();
    const auto port = testing::readyPort(bridge.output());

    // The silent connection never sends a hello. The log's "clients: 2" counts it, but the status
    // must show only the iPad that said hello.
    endtoend::FramedConnection silent(port);
    ASSERT_TRUE(silent.connected());
    const auto iPad = endtoend::connectIPad(port);
    ASSERT_NE(iPad, nullptr);
    ASSERT_TRUE(bridge.waitForOutput("clients: 2", 10s)) << bridge.output();
    std::string lines;
    for (int attempt = 0; attempt < 50; ++attempt) {
        lines = status({}, "names").second;
        if (lines.find("1 iPad connected\n  Test iPad\nOSC") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(lines.find("\n1 iPad connected\n  Test iPad\nOSC"), std::string::npos) << lines;
    const auto report = nlohmann::json::parse(status({"--json"}, "names-json").second);
    EXPECT_EQ(report["iPadsConnected"], 1);
    EXPECT_EQ(report["iPads"], nlohmann::json::array({"Test iPad"}));

    // While the server is stuck in a lookup, status still answers, and says what it
    // cannot know.
    ASSERT_TRUE(iPad->send(endtoend::oscCommandJson(Uuid::random().text(), "/hangs")));
    // Waits up to 10 s, 100 ms at a time, for the shim's mark file.
    for (int look = 0; look < 100 && !std::filesystem::exists(lookupBegan); ++look) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(std::filesystem::exists(lookupBegan)) << bridge.output();
    // While the lookup blocks the server, `status` still exits 0, and it reports the iPad count as
    // unknown instead of hanging.
    const auto [stuckStatus, stuck] = status({}, "stuck");
    EXPECT_EQ(stuckStatus, 0) << stuck;
    EXPECT_NE(stuck.find("\niPads connected: not known now (The bridge\u2019s server did not "
                         "answer in time.)\nOSC"),
              std::string::npos)
        << stuck;
    bridge.sendSignal(SIGTERM);
    EXPECT_EQ(bridge.waitForExit(10s), 0) << bridge.output();
    ::close(other);
}

TEST_F(SessionBusTest, SecondTrayStartShowsTheWindowOfTheFirst) {
    if (!jackAvailable()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    // On the offscreen platform there is no tray, so the window shows. Its "varnello-window: "
    // lines are counted before the second start.
    ChildProcess first({binary, "--midi=jack"}, environment(true), file("first"));
    ASSERT_TRUE(first.waitForOutput("Server status: Beschikbaar via wifi (TCP ", 20s))
        << first.output();
    ASSERT_TRUE(first.waitForOutput("varnello-window: ", 20s)) << first.output();
    const std::size_t windowsBefore = occurrences(first.output(), "varnello-window: ");

    // The second tray start exits 0 after asking the first instance to show its window, and the
    // first instance's count of window lines must grow.
    EXPECT_EQ(testing::runToEnd({binary, "--midi=jack"}, environment(true), file("second"), 20s), 0)
        << testing::readFile(file("second"));
    const std::string second = testing::readFile(file("second"));
    EXPECT_NE(second.find("Varnello Bridge is already running: its window is shown."),
              std::string::npos)
        << second;
    // It never got as far as the ledger.
    EXPECT_EQ(second.find("Could not start Bridge"), std::string::npos) << second;
    EXPECT_GT(occurrences(first.output(), "varnello-window: "), windowsBefore) << first.output();

    const auto [exitStatus, lines] = status({}, "tray-status");
    EXPECT_EQ(exitStatus, 0) << lines;
    // A tray bridge answers `status` like a headless one: the report starts with the state line.
    EXPECT_EQ(lines.rfind("Beschikbaar via wifi (TCP ", 0), 0u) << lines;
    EXPECT_NE(lines.find("\n0 iPads connected\n"), std::string::npos) << lines;

    EXPECT_TRUE(first.running());
    first.sendSignal(SIGTERM);
    EXPECT_EQ(first.waitForExit(10s), 0) << first.output();
}

TEST_F(SessionBusTest, FailedStartUpIsShownAsADesktopNotification) {
    // --midi=alsa is harmless here, because the refused port preference makes the start fail
    // before MIDI matters.
    refuseThePortPreference();
    ChildProcess server({VARNELLO_NOTIFICATION_SERVER}, environment(false), file("server"));
    ASSERT_TRUE(server.waitForOutput("ready", 10s)) << server.output();

    ChildProcess bridge({binary, "--midi=alsa"}, environment(true), file("failed"));
    ASSERT_TRUE(bridge.waitForOutput("Could not start Bridge: ", 20s)) << bridge.output();
    ASSERT_TRUE(server.waitForOutput("notification: ", 10s)) << server.output();
    EXPECT_NE(server.output().find("notification: Varnello Bridge could not start|The preference "
                                   "\u2018iPadPort\u2019"),
              std::string::npos)
        << server.output();
    // The tray start sends exactly one notification.
    EXPECT_EQ(occurrences(server.output(), "notification: "), 1u) << server.output();
    // The service, which ends at once with status 1, sends it before it goes.
    EXPECT_EQ(testing::runToEnd({binary, "--headless", "--midi=alsa"}, environment(false),
                                file("failed-headless"), 20s),
              1);
    // The headless start that fails adds a second notification, so the server has received two in
    // all.
    EXPECT_EQ(occurrences(server.output(), "notification: Varnello Bridge could not start|"), 2u)
        << server.output();
    // It answers for its start-up error.
    const auto [exitStatus, lines] = status({}, "failed-status");
    // The tray bridge keeps running after its failed start, answers `status` with exit 0, and
    // reports its start-up error first.
    EXPECT_EQ(exitStatus, 0) << lines;
    EXPECT_EQ(lines.rfind("Startup error: The preference \u2018iPadPort\u2019", 0), 0u) << lines;
    bridge.sendSignal(SIGTERM);
    EXPECT_EQ(bridge.waitForExit(10s), 0) << bridge.output();
}

// Regression: a preferences file that was not JSON silently dropped iPadPort; only a
// log line said why.
TEST_F(SessionBusTest, ADamagedPreferencesFileIsShownInTheWindowStatusAndANotification) {
    if (!jackAvailable()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    const auto preferences = folder.path() / "config" / "TessaroBridge" / "preferences.json";
    // The trailing comma makes the file invalid JSON, so iPadPort 61885 is ignored and the system
    // picks the port.
    testing::writeFile(preferences, R"({"iPadPort": 61885,)");
    ChildProcess server({VARNELLO_NOTIFICATION_SERVER}, environment(false), file("server"));
    ASSERT_TRUE(server.waitForOutput("ready", 10s)) << server.output();
    ChildProcess tray({binary, "--midi=jack"}, environment(true), file("damaged"));
    ASSERT_TRUE(tray.waitForOutput("Server status: Beschikbaar via wifi (TCP ", 20s))
        << tray.output();
    const auto port = testing::readyPort(tray.output());
    const std::string line = "Preferences file damaged: using defaults; iPad port " +
                             std::to_string(port) + " chosen by the system";
    // Matches the window line whose title is exactly `line`; the port in `line` comes from the
    // ready line.
    const std::regex windowLine("varnello-window: .*\"title\":\"" + line + "\"");
    const auto windowShows = [&] { return std::regex_search(tray.output(), windowLine); };
    // Polls the output for up to 10 s.
    for (int look = 0; look < 100 && !windowShows(); ++look) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(windowShows()) << tray.output();

    const std::string detail = "The preferences file \u2018" + preferences.string() +
                               "\u2019 is not valid JSON; the defaults apply.";
    const auto [exitStatus, lines] = status({}, "damaged-status");
    EXPECT_EQ(exitStatus, 0) << lines;
    // In the status report, the damaged-file line comes right after the state line's closing
    // parenthesis, followed by the detail indented by two spaces.
    EXPECT_NE(lines.find(")\n" + line + "\n  " + detail + "\n"), std::string::npos) << lines;

    ASSERT_TRUE(server.waitForOutput("notification: Varnello Bridge preferences", 10s))
        << server.output();
    // The notification server's line is "summary|body", and the body's newline is written as the
    // two characters backslash and n.
    EXPECT_NE(server.output().find("notification: Varnello Bridge preferences file damaged|" +
                                   line + "\\n" + detail),
              std::string::npos)
        << server.output();
    tray.sendSignal(SIGTERM);
    EXPECT_EQ(tray.waitForExit(10s), 0) << tray.output();
}

TEST_F(SessionBusTest, ANotificationServerThatNeverAnswersIsLoggedOnce) {
    refuseThePortPreference();
    // With --silent, the server never answers a call, so the bridge must give up on it.
    ChildProcess server({VARNELLO_NOTIFICATION_SERVER, "--silent"}, environment(false),
                        file("silent-server"));
    ASSERT_TRUE(server.waitForOutput("ready", 10s)) << server.output();
    ChildProcess bridge({binary, "--midi=alsa"}, environment(true), file("silent"));
    ASSERT_TRUE(bridge.waitForOutput("Could not start Bridge: ", 20s)) << bridge.output();
    // Meanwhile it answers.
    EXPECT_EQ(status({}, "silent-status").first, 0);
    // `status` is checked before the give-up message appears. That message may appear only once
    // within 15 s, and the bridge must still be running afterwards.
    ASSERT_TRUE(bridge.waitForOutput("No desktop notification server answered", 15s))
        << bridge.output();
    EXPECT_EQ(occurrences(bridge.output(), "No desktop notification server answered"), 1u);
    EXPECT_TRUE(bridge.running());
    bridge.sendSignal(SIGTERM);
    EXPECT_EQ(bridge.waitForExit(10s), 0) << bridge.output();
}

TEST_F(SessionBusTest, SetAsideBetweenShowsGivesAFreshStartAndKeepsTheOldFiles) {
    if (!jackAvailable()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    const auto ledgerFolder = folder.path() / "data" / "TessaroBridge";
    {
        // The ledger is filled directly, before any bridge runs. The block ends the ledger's life
        // before its two files are read as the reference bytes.
        CommandLedger ledger(
            ledgerFolder / "command-ledger.json", std::make_shared<PosixLedgerFileSystem>(),
            CommandLedger::standardMaximumEntries, CommandLedger::standardTombstoneBitCount,
            CommandLedger::standardTombstoneHashCount,
            CommandLedger::standardTombstoneMaximumInsertions);
        for (int i = 0; i < 3; ++i) {
            // Three random reservations, which is why the bridge later reports "3 of 250000
            // insertions".
            ledger.reserve(Uuid::random());
        }
    }
    const std::string ledgerBytes = testing::readFile(ledgerFolder / "command-ledger.json");
    const std::string tombstoneBytes =
        testing::readFile(ledgerFolder / "command-ledger.tombstones-v1.bin");
    {
        ChildProcess bridge({binary, "--headless", "--midi=jack"}, environment(false),
                            file("show"));
        ASSERT_TRUE(bridge.waitForOutput("Server status: Beschikbaar via wifi (TCP ", 20s))
            << bridge.output();
        const auto [exitStatus, lines] = status({}, "show-status");
        EXPECT_NE(lines.find("Command ledger: 3 of 250000 insertions (0%)\n"), std::string::npos)
            << lines;
        // While the bridge from this block runs, set-aside is refused with status 1.
        EXPECT_EQ(testing::runToEnd({binary, "ledger", "set-aside", "--yes"}, environment(false),
                                    file("refused"), 20s),
                  1);
        bridge.sendSignal(SIGTERM);
        ASSERT_EQ(bridge.waitForExit(10s), 0) << bridge.output();
    }
    // A dry run first, then the real one.
    EXPECT_EQ(testing::runToEnd({binary, "ledger", "set-aside"}, environment(false),
                                file("dry-run"), 20s),
              0);
    // The dry run exits 0 and leaves the ledger file where it was.
    EXPECT_TRUE(std::filesystem::exists(ledgerFolder / "command-ledger.json"));
    EXPECT_EQ(testing::runToEnd({binary, "ledger", "set-aside", "--yes"}, environment(false),
                                file("set-aside"), 20s),
              0)
        << testing::readFile(file("set-aside"));
    std::vector<std::filesystem::path> setAside;
    // Exactly one "set-aside-" folder must appear, holding both files byte for byte as they were
    // before any bridge started.
    for (const auto& entry : std::filesystem::directory_iterator(ledgerFolder)) {
        if (entry.path().filename().string().rfind("set-aside-", 0) == 0) {
            setAside.push_back(entry.path());
        }
    }
    ASSERT_EQ(setAside.size(), 1u);
    EXPECT_EQ(testing::readFile(setAside[0] / "command-ledger.json"), ledgerBytes);
    EXPECT_EQ(testing::readFile(setAside[0] / "command-ledger.tombstones-v1.bin"), tombstoneBytes);

    // A bridge started after the set-aside finds no ledger and reports 0 insertions.
    ChildProcess fresh({binary, "--headless", "--midi=jack"}, environment(false), file("fresh"));
    ASSERT_TRUE(fresh.waitForOutput("Server status: Beschikbaar via wifi (TCP ", 20s))
        << fresh.output();
    const auto [exitStatus, lines] = status({}, "fresh-status");
    EXPECT_EQ(exitStatus, 0) << lines;
    EXPECT_NE(lines.find("Command ledger: 0 of 250000 insertions (0%)\n"), std::string::npos)
        << lines;
    fresh.sendSignal(SIGTERM);
    EXPECT_EQ(fresh.waitForExit(10s), 0) << fresh.output();
}

// `osc backup add|remove|list` reach the running bridge, which applies each change at
// once; a backup whose program is not listening is notified once.
TEST_F(SessionBusTest, OSCBackupCommandsChangeTheRunningBridgeAtOnce) {
    if (!jackAvailable()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    const test::UdpReceiver main("127.0.0.1", 0);
    const test::UdpReceiver backup("127.0.0.2", 0);
    const std::string backupText = "127.0.0.2:" + std::to_string(backup.port());
    // The receiver exists only for this statement. Its port stays as a destination where nothing
    // listens, which makes the bridge's sends to it fail.
    const std::uint16_t freePort = test::UdpReceiver("127.0.0.1", 0).port();
    const std::string refusingText = "127.0.0.1:" + std::to_string(freePort);
    testing::writeOscForwardingPreferences(
        folder.path() / "config" / "TessaroBridge" / "preferences.json", main.port());
    ChildProcess server({VARNELLO_NOTIFICATION_SERVER}, environment(false), file("server"));
    ASSERT_TRUE(server.waitForOutput("ready", 10s)) << server.output();
    ChildProcess bridge({binary, "--headless", "--midi=jack"}, environment(false), file("bridge"));
    ASSERT_TRUE(bridge.waitForOutput(std::string(testing::readyLineStart), 20s)) << bridge.output();
    const auto iPad = endtoend::connectIPad(testing::readyPort(bridge.output()));
    ASSERT_NE(iPad, nullptr);
    // Runs `osc backup` with the given words and returns its exit status and output as one pair.
    const auto osc = [&](const std::vector<std::string>& words, const std::string& name) {
        std::vector<std::string> command{binary, "osc", "backup"};
        command.insert(command.end(), words.begin(), words.end());
        const auto exitStatus = testing::runToEnd(command, environment(false), file(name), 20s);
        return std::pair{exitStatus, testing::readFile(file(name))};
    };
    // A cue counts only if the command was sent and the bridge replied.
    const auto cue = [&iPad](const std::string& address) {
        const std::string id = Uuid::random().text();
        return iPad->send(endtoend::oscCommandJson(id, address)) && iPad->receive().has_value();
    };

    EXPECT_EQ(osc({"add", backupText}, "add"),
              (std::pair{std::optional(0), "Backup " + backupText + " added.\n"}));
    ASSERT_TRUE(bridge.waitForOutput("OSC backup " + backupText + " \u2014 sending", 10s))
        << bridge.output();
    ASSERT_TRUE(cue("/after-add"));
    EXPECT_TRUE(main.receive());
    EXPECT_TRUE(backup.receive()) << "the running bridge did not apply the change";
    EXPECT_EQ(osc({"list"}, "list"),
              (std::pair{std::optional(0), "Backup " + backupText +
                                               " \u2014 sending (cues sent 1, refused 0, "
                                               "skipped 0)\n"}));
    // A leading space still names the same destination, so the add is refused with status 1.
    const auto [refusedStatus, refused] = osc({"add", " " + backupText}, "again");
    EXPECT_EQ(refusedStatus, 1);
    // Its first line: Qt's D-Bus now and then adds a line of its own after it.
    EXPECT_EQ(refused.substr(0, refused.find('\n') + 1),
              "varnello-bridge: \u2018" + backupText + "\u2019 is already a backup destination.\n");

    // Adding the refusing destination succeeds; its send failures show up only once cues flow.
    EXPECT_EQ(osc({"add", refusingText}, "refusing").first, 0);
    ASSERT_TRUE(bridge.waitForOutput("OSC backup " + refusingText + " \u2014 sending", 10s));
    const std::string failing = "notification: An OSC backup gets no cues|Backup " + refusingText +
                                " \u2014 last send failed: ";
    // Up to 20 cues, 50 ms apart, until the failure notification appears. The five cues after it
    // must not bring a second one.
    for (int n = 0; n < 20 && server.output().find(failing) == std::string::npos; ++n) {
        ASSERT_TRUE(cue("/refused/" + std::to_string(n)));
        std::this_thread::sleep_for(50ms);
    }
    for (int n = 0; n < 5; ++n) {
        ASSERT_TRUE(cue("/more/" + std::to_string(n)));
    }
    EXPECT_EQ(occurrences(server.output(), failing), 1U) << server.output();

    EXPECT_EQ(osc({"remove", backupText}, "remove"),
              (std::pair{std::optional(0), "Backup " + backupText + " removed.\n"}));
    // Drains what the backup got before its removal, so only a cue sent afterwards could arrive
    // within the 300 ms.
    while (backup.receive(100)) {
    }
    ASSERT_TRUE(cue("/after-remove"));
    EXPECT_EQ(backup.receive(300), std::nullopt) << "a removed backup still gets cues";
    // After the removal, only the refusing backup is left, in state sendFailed. The preferences
    // file lists that one destination as well, which shows that each change was saved.
    const auto report = nlohmann::json::parse(status({"--json"}, "status-json").second);
    ASSERT_EQ(report["oscBackups"].size(), 1U) << report.dump();
    EXPECT_EQ(report["oscBackups"][0]["state"], "sendFailed");
    EXPECT_EQ(nlohmann::json::parse(testing::readFile(folder.path() / "config" / "TessaroBridge" /
                                                      "preferences.json"))["oscBackupDestinations"],
              nlohmann::json::parse(R"([{"host": "127.0.0.1", "port": )" +
                                    std::to_string(freePort) + "}]"));
    bridge.sendSignal(SIGTERM);
    EXPECT_EQ(bridge.waitForExit(10s), 0) << bridge.output();
}

// Something else holds the bridge's name and answers none of its calls: the commands
// say what they could not do, and a tray start serves all the same.
TEST_F(SessionBusTest, ANameHolderThatIsNoBridgeIsReportedAndTheTrayStartsAnyway) {
    if (!jackAvailable()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    // The notification server claims the bridge's bus name and answers none of its calls, so
    // `status` exits 1 and says the bridge did not answer.
    ChildProcess squatter({VARNELLO_NOTIFICATION_SERVER, "--name", "orvane.TessaroBridge"},
                          environment(false), file("squatter"));
    ASSERT_TRUE(squatter.waitForOutput("ready", 10s)) << squatter.output();
    const auto [exitStatus, output] = status({}, "squatted");
    EXPECT_EQ(exitStatus, 1) << output;
    EXPECT_EQ(
        output.rfind("Varnello Bridge is running but did not answer over the session D-Bus.", 0),
        0u)
        << output;

    // The tray start does not stop at the taken name: it reaches the serving state and logs that
    // the name's holder did not answer.
    ChildProcess tray({binary, "--midi=jack"}, environment(true), file("tray"));
    ASSERT_TRUE(tray.waitForOutput("Server status: Beschikbaar via wifi (TCP ", 20s))
        << tray.output();
    EXPECT_NE(tray.output().find("did not answer over the session D-Bus"), std::string::npos);
    tray.sendSignal(SIGTERM);
    EXPECT_EQ(tray.waitForExit(10s), 0) << tray.output();
}

} // namespace
} // namespace varnello
