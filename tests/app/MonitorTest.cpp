// `varnello-bridge monitor` against the real program on a private session bus of the
// test's own (a dbus-daemon stopped by its pid): no bridge, several iPads whose every
// command must show once with its answer and times, and a monitor stopped with
// SIGSTOP while cues run, which must lose events, count them, and cost the iPads
// nothing but their answers.

#include "ChildProcess.h"
#include "Occurrences.h"
#include "RealBridge.h"
#include "support/TemporaryFolder.h"
#include "support/Uuid.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using endtoend::FramedConnection;
using testing::ChildProcess;

// Builds the hello frame a client sends after the bridge's first frame. The same name is used as
// peer ID and display name, so the monitor's iPad field matches it whichever of the two it shows.
std::string helloJson(const std::string& name) {
    return R"({"type":"hello","body":{"role":"tessaro","protocolVersion":1,"peerID":")" + name +
           R"(","displayName":")" + name + R"(","capabilities":["osc","midi"]}})";
}

// Byte 144 is a MIDI note-on, followed by the note and velocity 100. The monitor prints these
// bytes in hex, so note 0x31 shows as MIDI 90 31 64.
std::string midiCommandJson(const std::string& id, int note) {
    return R"({"type":"command","body":{"id":")" + id +
           R"(","payload":{"type":"midi","bytes":[144,)" + std::to_string(note) + ",100]}}}";
}

using testing::occurrences;

// Each test gets its own temporary folder. It holds the bus socket, the config and data homes, and
// one log per child process. SetUp starts a private dbus-daemon there, and every child is given
// environment(), so the bridge and monitors meet only on that bus.
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // --print-address=1 makes the daemon write its address to stdout. Seeing unix:path= in its
        // log therefore means the socket is listening before any bridge or monitor starts.
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=" + busAddress, "--print-address=1"},
            ChildProcess::Environment{}, folder.path() / "bus.log");
        ASSERT_TRUE(bus_->waitForOutput("unix:path=", 10s)) << bus_->output();
        // OSC is refused: every OSC command is a rejection to watch for.
        std::filesystem::create_directories(folder.path() / "config" / "TessaroBridge");
        // The file lies under the XDG_CONFIG_HOME that environment() hands to the bridge, so the
        // bridge reads it when it starts.
        std::ofstream(folder.path() / "config" / "TessaroBridge" / "preferences.json")
            << R"({"oscForwardingEnabled": false})";
    }

    void TearDown() override {
        // Only the bus is stopped here. Each test stops its bridge and monitors itself and checks
        // their exit codes.
        if (bus_ && bus_->running()) {
            bus_->sendSignal(SIGTERM);
            bus_->waitForExit(5s);
        }
    }

    // Points the data and config homes into the test folder, the session bus at the private
    // daemon, and the time zone at UTC. Tests may override entries of the set map, as the
    // no-bridge test does for the bus address.
    ChildProcess::Environment environment() const {
        return ChildProcess::Environment{{{"XDG_DATA_HOME", (folder.path() / "data").string()},
                                          {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                                          {"DBUS_SESSION_BUS_ADDRESS", busAddress},
                                          {"TZ", "UTC"}},
                                         {"DISPLAY", "WAYLAND_DISPLAY", "JOURNAL_STREAM"}};
    }

    // Each child writes to its own log in the test folder, named after it.
    std::filesystem::path file(const std::string& name) const {
        return folder.path() / (name + ".log");
    }

    // A headless bridge on JACK; its iPad port.
    std::uint16_t startBridge() {
        bridge_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{binary, "--headless", "--midi=jack"}, environment(),
            file("bridge"));
        // EXPECT rather than ASSERT because the function returns a value. On a timeout the regex
        // below finds no port, and the caller's ASSERT_NE on 0 stops the test.
        EXPECT_TRUE(bridge_->waitForOutput("Server status: Beschikbaar via wifi (TCP ", 20s))
            << bridge_->output();
        std::smatch port;
        const std::string log = bridge_->output();
        if (!std::regex_search(log, port, std::regex(R"(Beschikbaar via wifi \(TCP (\d+)\))"))) {
            return 0;
        }
        // The capture group is the digits after "TCP " inside the parentheses, so a line ending
        // (TCP 40123) gives port 40123.
        return static_cast<std::uint16_t>(std::stoi(port[1].str()));
    }

    // A monitor, once it has been told the listener's state.
    std::unique_ptr<ChildProcess> startMonitor(const std::string& name, bool json) {
        std::vector<std::string> command{binary, "monitor"};
        if (json) {
            command.push_back("--json");
        }
        auto monitor = std::make_unique<ChildProcess>(command, environment(), file(name));
        // The listener event is awaited before any client connects. That keeps it first in the
        // output, which the tests check through events.front().
        EXPECT_TRUE(monitor->waitForOutput(json ? R"("event":"listener")" : "  listener  ", 20s))
            << monitor->output();
        return monitor;
    }

    // The events a --json monitor printed.
    static std::vector<nlohmann::json> eventsOf(const ChildProcess& monitor) {
        std::vector<nlohmann::json> events;
        // Parses the monitor's whole output anew on every call. Only lines starting with { count
        // as events, and nlohmann's parse throws on such a line if it is not valid JSON.
        std::istringstream lines(monitor.output());
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.front() == '{') {
                events.push_back(nlohmann::json::parse(line));
            }
        }
        return events;
    }

    static std::size_t countOf(const std::vector<nlohmann::json>& events, const std::string& kind) {
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(),
                          [&kind](const auto& event) { return event["event"] == kind; }));
    }

    // Waits until the monitor printed at least `count` events of `kind`.
    static bool awaitEvents(const ChildProcess& monitor, const std::string& kind,
                            std::size_t count) {
        // Polls every 50 ms for up to 30 s, reparsing all output each time. The count therefore
        // includes events printed before this call.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (countOf(eventsOf(monitor), kind) >= count) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // An iPad with its hello said; null when the bridge did not answer.
    static std::unique_ptr<FramedConnection> connectIPad(std::uint16_t port,
                                                         const std::string& name) {
        auto iPad = std::make_unique<FramedConnection>(port);
        // The bridge sends a frame first; it is read and discarded before the hello goes out. A
        // failure to connect, to read that frame or to send the hello yields nullptr for the
        // caller's ASSERT_NE.
        if (!iPad->connected() || !iPad->receive() || !iPad->send(helloJson(name))) {
            return nullptr;
        }
        return iPad;
    }

    // Returns the next frame received after the send, which the tests treat as that command's
    // answer. A failed send gives nullopt.
    static std::optional<nlohmann::json> ask(FramedConnection& iPad, const std::string& command) {
        if (!iPad.send(command)) {
            return std::nullopt;
        }
        return iPad.receive();
    }

    // Only the variable's presence is checked, not its value.
    static bool jackAvailable() { return std::getenv("VARNELLO_TEST_JACK") != nullptr; }

    testing::TemporaryFolder folder;
    // Relies on folder, declared just above, being constructed first. Moving this member before
    // folder would read an unbuilt folder.
    const std::string busAddress = "unix:path=" + (folder.path() / "bus").string();
    const std::string binary = VARNELLO_BRIDGE_BINARY;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> bridge_;
};

// Three cases must each exit with status 3 and print one single line. The first two use the
// private bus with no bridge on it, in text and JSON mode. The third uses a bus address whose
// socket does not exist.
TEST_F(MonitorTest, WithoutARunningBridgeItSaysSoAndExitsThree) {
    auto noBus = environment();
    noBus.set["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (folder.path() / "no-bus").string();
    for (const auto& [arguments, env] :
         {std::pair{std::vector<std::string>{binary, "monitor"}, environment()},
          std::pair{std::vector<std::string>{binary, "monitor", "--json"}, environment()},
          std::pair{std::vector<std::string>{binary, "monitor"}, noBus}}) {
        EXPECT_EQ(testing::runToEnd(arguments, env, file("none"), 20s), 3);
        EXPECT_EQ(testing::readFile(file("none")), "Varnello Bridge is not running.\n");
    }
}

TEST_F(MonitorTest, EveryCommandOfSeveralIPadsShowsOnceWithItsAnswerAndTimes) {
    // Skipped rather than failed when VARNELLO_TEST_JACK is unset, because the bridge is started
    // with --midi=jack.
    if (!jackAvailable()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    const std::uint16_t port = startBridge();
    ASSERT_NE(port, 0);
    auto json = startMonitor("monitor-json", true);
    // Both monitors are started before any client connects, so each sees every later event.
    auto text = startMonitor("monitor-text", false);

    // Each iPad: a note (accepted), an OSC cue (refused), then both again.
    struct Sent {
        std::string iPad;
        std::string id;
        std::string payload;
        // The expected answers to the first and second sending of the same id, in that order.
        std::vector<std::string> answers;
    };
    std::vector<Sent> sent;
    const std::vector<std::string> names{"Stage Left", "Stage Right", "Keys"};
    std::vector<std::unique_ptr<FramedConnection>> iPads;
    for (const auto& name : names) {
        iPads.push_back(connectIPad(port, name));
        ASSERT_NE(iPads.back(), nullptr);
    }
    for (std::size_t i = 0; i < iPads.size(); ++i) {
        // Each note id and cue id is reused in both rounds. The second sending of the note is
        // therefore a duplicate, and the second cue repeats an id that already failed.
        const std::string note = Uuid::random().text();
        const std::string cue = Uuid::random().text();
        sent.push_back(
            {names[i], note, "MIDI 90 3" + std::to_string(i) + " 64", {"accepted", "duplicate"}});
        sent.push_back({names[i], cue, "OSC /cue/12/go", {"rejected", "rejected"}});
        for (int round = 0; round < 2; ++round) {
            const auto noteAnswer =
                ask(*iPads[i], midiCommandJson(note, 0x30 + static_cast<int>(i)));
            ASSERT_TRUE(noteAnswer);
            EXPECT_EQ((*noteAnswer)["body"]["status"], round == 0 ? "accepted" : "duplicate");
            // Only the arrival of an answer is checked here. The refusal and its detail are
            // checked below, from the monitor's events.
            ASSERT_TRUE(ask(*iPads[i], endtoend::oscCommandJson(cue, "/cue/12/go")));
        }
    }
    // Destroying the connections closes them, which gives one disconnected event per client.
    // Waiting for all three means the JSON output is complete before it is read.
    iPads.clear();
    ASSERT_TRUE(awaitEvents(*json, "disconnected", names.size())) << json->output();

    const auto events = eventsOf(*json);
    // The listener event reports the same port that startBridge read from the bridge's log.
    EXPECT_EQ(events.front()["event"], "listener");
    EXPECT_EQ(events.front()["port"], port);
    // Each iPad came, said hello and went once, under one connection.
    std::map<std::string, std::string> connectionOf;
    for (const auto& event : events) {
        if (event["event"] == "hello") {
            // emplace fails on a second hello under the same name, so each name must map to
            // exactly one connection.
            EXPECT_TRUE(connectionOf.emplace(event["iPad"], event["connection"]).second);
        }
    }
    EXPECT_EQ(connectionOf.size(), names.size());
    EXPECT_EQ(countOf(events, "connected"), names.size());
    EXPECT_EQ(countOf(events, "disconnected"), names.size());
    for (const auto& event : events) {
        if (event["event"] == "connected") {
            // rfind at position 0 is a prefix test, so every client must show as connecting from
            // 127.0.0.1.
            EXPECT_EQ(event["address"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << event;
        }
    }

    // Every command once per sending, in order, with its answer and its times.
    EXPECT_EQ(countOf(events, "command"), sent.size() * 2);
    for (const Sent& command : sent) {
        std::vector<nlohmann::json> shown;
        for (const auto& event : events) {
            // Events are kept in print order, so shown lists the sendings of this id in the order
            // they were sent.
            if (event["event"] == "command" && event["id"] == command.id) {
                shown.push_back(event);
            }
        }
        // ASSERT here, because shown is indexed below, including shown[1] for the OSC cues.
        ASSERT_EQ(shown.size(), command.answers.size()) << command.id;
        for (std::size_t n = 0; n < shown.size(); ++n) {
            const auto& event = shown[n];
            EXPECT_EQ(event["answer"], command.answers[n]) << event;
            EXPECT_EQ(event["iPad"], command.iPad) << event;
            EXPECT_EQ(event["connection"], connectionOf[command.iPad]) << event;
            EXPECT_EQ(event["payload"], command.payload) << event;
            EXPECT_GE(event["msToAnswer"].get<double>(), 0.0) << event;
            // Only a first note went out; the rest were answered from the ledger or refused.
            if (n == 0 && command.answers[n] == "accepted") {
                ASSERT_TRUE(event["msToOutput"].is_number()) << event;
                EXPECT_GE(event["msToOutput"].get<double>(), 0.0) << event;
                // For a note that went out, the output time cannot be later than the answer time.
                EXPECT_LE(event["msToOutput"].get<double>(), event["msToAnswer"].get<double>());
            } else {
                EXPECT_TRUE(event["msToOutput"].is_null()) << event;
            }
        }
        // A payload starting with OSC selects the cue entries. The first refusal carries the
        // reason from the disabled forwarding in preferences.json, and the repeat carries the text
        // for an id that already failed.
        if (command.payload.rfind("OSC", 0) == 0) {
            EXPECT_EQ(shown[0]["detail"], "OSC forwarding is disabled.");
            EXPECT_EQ(shown[1]["detail"],
                      "This command failed previously and will not be retried.");
        }
    }

    // The lines say the same: one per command, refusals in capitals.
    ASSERT_TRUE(text->waitForOutput("  disconnected  Keys", 20s)) << text->output();
    const std::string lines = text->output();
    std::size_t commandLines = 0;
    std::size_t refusals = 0;
    std::istringstream stream(lines);
    for (std::string line; std::getline(stream, line);) {
        // With 3 clients each sending 2 ids twice, 12 command lines are expected. Each of the 3
        // cue ids is refused twice, so 6 lines contain REJECTED: and the 6 note lines contain
        // none.
        commandLines += line.find("  command       ") != std::string::npos ? 1 : 0;
        refusals += line.find("  REJECTED: ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(commandLines, sent.size() * 2) << lines;
    EXPECT_EQ(refusals, sent.size()) << lines;

    for (auto* monitor : {json.get(), text.get()}) {
        monitor->sendSignal(SIGTERM);
        // Each monitor must exit with status 0 on SIGTERM.
        EXPECT_EQ(monitor->waitForExit(10s), 0) << monitor->output();
    }
    bridge_->sendSignal(SIGTERM);
    EXPECT_EQ(bridge_->waitForExit(10s), 0) << bridge_->output();
}

TEST_F(MonitorTest, AStoppedMonitorLosesEventsCountsThemAndCatchesUp) {
    if (!jackAvailable()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    const std::uint16_t port = startBridge();
    ASSERT_NE(port, 0);
    auto monitor = startMonitor("stopped", true);
    // Stopped right after its listener event, the monitor reads nothing from the bus while every
    // later event is produced.
    monitor->sendSignal(SIGSTOP);

    // More events than a monitor may hold unacknowledged, while it reads none.
    const int rounds = 200;
    const std::vector<std::string> names{"One", "Two", "Three"};
    std::vector<std::unique_ptr<FramedConnection>> iPads;
    for (const auto& name : names) {
        iPads.push_back(connectIPad(port, name));
        ASSERT_NE(iPads.back(), nullptr);
    }
    // Each round sends one command per client before reading any answer, and every id is new, so
    // every answer must be accepted. A missing answer would fail the round, showing that the
    // stopped monitor held up the bridge.
    for (int round = 0; round < rounds; ++round) {
        for (auto& iPad : iPads) {
            ASSERT_TRUE(iPad->send(midiCommandJson(Uuid::random().text(), 60)));
        }
        for (auto& iPad : iPads) {
            const auto answer = iPad->receive();
            ASSERT_TRUE(answer) << "round " << round;
            ASSERT_EQ((*answer)["body"]["status"], "accepted");
        }
    }
    // Counted before disconnecting, so the wait below looks for a new clients: 0 line rather than
    // an earlier one.
    const std::size_t noClientsBefore = occurrences(bridge_->output(), "clients: 0\n");
    iPads.clear();
    // Each disconnection is logged after its event is on its way to the bus.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (occurrences(bridge_->output(), "clients: 0\n") == noClientsBefore &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    // Extra margin after that log line, for the last events to reach the bus before the monitor
    // resumes.
    std::this_thread::sleep_for(500ms);
    // Three events per client (connected, hello, disconnected, as counted in the test above), plus
    // one command per round per client. That gives 3 × 3 + 200 × 3 = 609. The listener event
    // printed before SIGSTOP is not included.
    const std::size_t produced = names.size() * 3 + rounds * names.size();

    monitor->sendSignal(SIGCONT);
    ASSERT_TRUE(awaitEvents(*monitor, "lost", 1)) << monitor->output();
    const auto events = eventsOf(*monitor);
    std::size_t received = 0;
    std::uint64_t lost = 0;
    // Starts at 1 to skip the listener event, which came before the stop. Every later event is
    // either a lost record, whose count is added, or one event received.
    for (std::size_t i = 1; i < events.size(); ++i) {
        if (events[i]["event"] == "lost") {
            lost += events[i]["count"].get<std::uint64_t>();
        } else {
            ++received;
        }
    }
    EXPECT_GT(lost, 0u);
    EXPECT_LE(received, 512u);
    // Nothing may vanish uncounted: received plus lost must equal the 609 produced.
    EXPECT_EQ(received + lost, produced) << monitor->output();

    // Caught up, it gets what happens next.
    const std::size_t hellos = countOf(events, "hello");
    auto late = connectIPad(port, "Late");
    ASSERT_NE(late, nullptr);
    EXPECT_TRUE(awaitEvents(*monitor, "hello", hellos + 1)) << monitor->output();
    monitor->sendSignal(SIGTERM);
    EXPECT_EQ(monitor->waitForExit(10s), 0);
    bridge_->sendSignal(SIGTERM);
    EXPECT_EQ(bridge_->waitForExit(10s), 0) << bridge_->output();
}

} // namespace
} // namespace varnello
