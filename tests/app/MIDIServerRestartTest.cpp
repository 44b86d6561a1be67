// The real program on a JACK server of the test's own, which the test stops
// and starts again while the bridge runs (once after freezing it, then
// killing it right after an answer): commands during the outage are refused,
// MIDI comes back on the same port within a few seconds of the server's
// return, and a monitor on that port hears only what was sent after the
// return. While the server is frozen, each MIDI command is refused within the
// bound and recorded failed, and none of them plays when the server goes on;
// a command accepted just before the server is killed was heard. Prints how
// long the recovery took after each restart, and the frozen server's answers.

#include "../outputs/JackMIDIReader.h"
#include "../outputs/TestJackServer.h"
#include "RealBridge.h"
#include "outputs/JackMIDISystem.h"
#include "support/TemporaryFolder.h"
#include "support/Uuid.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <jack/metadata.h>
#include <thread>

namespace varnello::endtoend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::JackMIDIReader;
using MIDIEvents = std::vector<std::vector<std::uint8_t>>;

constexpr const char* bridgePort = "Varnello Bridge:Varnello Bridge";
constexpr const char* refused = "CoreMIDI could not perform \u2018Send MIDI\u2019 (-3004).";
// No cycle of the server took the command within the bound.
constexpr const char* notTaken = "CoreMIDI could not perform \u2018Send MIDI\u2019 (-3007).";
constexpr const char* failedBefore = "This command failed previously and will not be retried.";
constexpr int restarts = 3;
// A new connection carries MIDI from the server's next cycle on.
constexpr auto connectionTakesEffect = 100ms;

// The test's own server: long cycles (43 ms), so that a monitor connected when
// the bridge's port appears hears the port's first cycle.
constexpr const char* serverName = "varnello-midi-restart-test";
constexpr int serverPeriod = 2048;

int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::string midiCommandJson(const std::string& id, int note) {
    return R"({"type":"command","body":{"id":")" + id +
           R"(","payload":{"type":"midi","bytes":[144,)" + std::to_string(note) + ",100]}}}";
}

class MIDIServerRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("VARNELLO_TEST_JACK") == nullptr) {
            GTEST_SKIP() << "needs jackd (scripts/with-test-services.sh)";
        }
        // This process's JACK clients, the monitor among them, go to the test's server.
        ::setenv("JACK_DEFAULT_SERVER", serverName, 1);
        // The monitor asks for the server until it answers; each refusal is expected.
        jack_set_error_function(+[](const char*) {});
    }

    // Connects the monitor the moment the bridge's port is there, before
    // anything is sent, so that whatever the new client plays is heard.
    bool connectWhenThePortAppears(JackMIDIReader& reader) {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            // A port whose client is not active yet refuses connections.
            if (jack_port_by_name(reader.client(), bridgePort) != nullptr &&
                reader.connectFrom(bridgePort)) {
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    std::optional<std::string> portProperty(JackMIDIReader& reader, const char* key) {
        jack_port_t* port = jack_port_by_name(reader.client(), bridgePort);
        char* value = nullptr;
        char* type = nullptr;
        if (port == nullptr || jack_get_property(jack_port_uuid(port), key, &value, &type) != 0) {
            return std::nullopt;
        }
        std::string text = value;
        jack_free(value);
        if (type != nullptr) {
            jack_free(type);
        }
        return text;
    }

    // Status and detail of the answer to one MIDI command.
    std::pair<std::string, std::string> send(FramedConnection& iPad, int note,
                                             const std::string& id = Uuid::random().text()) {
        if (!iPad.send(midiCommandJson(id, note))) {
            return {"unsent", ""};
        }
        const auto answer = iPad.receive();
        if (!answer || (*answer)["body"].value("commandID", "") != id) {
            return {"unanswered", ""};
        }
        const auto& body = (*answer)["body"];
        return {body.value("status", ""), body.value("detail", "")};
    }

    testing::TemporaryFolder folder;
    test::TestJackServer server{serverName, serverPeriod};
};

TEST_F(MIDIServerRestartTest, MIDIIsBackOnTheSamePortSoonAfterTheServerReturns) {
    ASSERT_TRUE(server.start());
    auto reader = JackMIDIReader::openOnceServed();
    ASSERT_TRUE(reader) << "the test's jackd never answered";
    RealBridge bridge(folder.path(), 9);
    const auto port = bridge.start({{"JACK_DEFAULT_SERVER", serverName}});
    ASSERT_TRUE(port) << bridge.process().errorOutput();
    auto iPad = connectIPad(*port);
    ASSERT_TRUE(iPad);
    ASSERT_TRUE(reader->connectFrom(bridgePort));
    std::this_thread::sleep_for(connectionTakesEffect);
    ASSERT_EQ(send(*iPad, 60).first, "accepted");
    ASSERT_EQ(reader->take(1, 5s), (MIDIEvents{{0x90, 60, 100}}));

    std::vector<double> recoveries;
    std::vector<double> firstPlayed;
    std::vector<double> frozenAnswers;
    for (int round = 0; round < restarts; ++round) {
        const std::size_t logFrom = bridge.process().errorOutputSize();
        if (round == 1) {
            // Frozen: every MIDI command is refused within the bound, and recorded so.
            server.freeze();
            std::vector<std::string> frozenIDs;
            for (int note = 50; note < 53; ++note) {
                frozenIDs.push_back(Uuid::random().text());
                const auto start = Clock::now();
                EXPECT_EQ(send(*iPad, note, frozenIDs.back()),
                          (std::pair<std::string, std::string>{"rejected", notTaken}))
                    << "while the server is frozen";
                frozenAnswers.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            EXPECT_EQ(send(*iPad, 50, frozenIDs[0]),
                      (std::pair<std::string, std::string>{"rejected", failedBefore}));
            server.thaw();
            // None of them plays when the server goes on; what is sent after that does.
            EXPECT_EQ(reader->take(SIZE_MAX, 500ms, 500ms), MIDIEvents{})
                << "a refused command played late";
            ASSERT_EQ(send(*iPad, 55).first, "accepted");
            EXPECT_EQ(reader->take(1, 5s), (MIDIEvents{{0x90, 55, 100}}));
            // Killed the moment an answer arrives: what was accepted was heard.
            ASSERT_EQ(send(*iPad, 56).first, "accepted");
            ASSERT_TRUE(server.kill()) << "jackd did not die";
            EXPECT_EQ(reader->take(1, 5s), (MIDIEvents{{0x90, 56, 100}}))
                << "an accepted command never sounded";
            reader.reset();
        } else {
            reader.reset();
            ASSERT_TRUE(server.stop()) << "jackd did not stop";
        }
        ASSERT_TRUE(bridge.process().awaitLine("MIDI output lost", 5s, logFrom))
            << bridge.process().errorOutput();
        std::vector<std::string> refusedIDs;
        for (int note = 70; note < 73; ++note) {
            refusedIDs.push_back(Uuid::random().text());
            EXPECT_EQ(send(*iPad, note, refusedIDs.back()),
                      (std::pair<std::string, std::string>{"rejected", refused}))
                << "during the outage";
        }

        ASSERT_TRUE(server.start());
        reader = JackMIDIReader::openOnceServed();
        const auto ready = Clock::now();
        ASSERT_TRUE(reader) << "the test's jackd did not come back";
        ASSERT_TRUE(connectWhenThePortAppears(*reader)) << bridge.process().errorOutput();
        // The port may be there a moment before its client is ready to carry
        // MIDI, and the monitor's connection takes effect at a cycle: probe
        // until a command is accepted, and on until one is heard.
        std::optional<Clock::time_point> accepted;
        std::optional<Clock::time_point> played;
        int probes = 0;
        while (!played && Clock::now() - ready < 10s) {
            ++probes;
            if (send(*iPad, 100).first == "accepted") {
                accepted = accepted.value_or(Clock::now());
                if (!reader->take(1, 50ms).empty()) {
                    played = Clock::now();
                }
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        ASSERT_TRUE(played) << "MIDI did not come back";
        recoveries.push_back(std::chrono::duration<double, std::milli>(*accepted - ready).count());
        firstPlayed.push_back(std::chrono::duration<double, std::milli>(*played - ready).count());
        EXPECT_TRUE(bridge.process().awaitLine("MIDI output is back", 1s, logFrom));

        EXPECT_EQ(portProperty(*reader, JackMIDISystem::manufacturerKey), "QV");
        EXPECT_EQ(portProperty(*reader, JackMIDISystem::modelKey), "Varnello Bridge");
        EXPECT_TRUE(portProperty(*reader, JackMIDISystem::uniqueIDKey));
        // An iPad that sends a refused command again is told so; it is never played late.
        EXPECT_EQ(send(*iPad, 70, refusedIDs[0]),
                  (std::pair<std::string, std::string>{
                      "rejected", "This command failed previously and will not be retried."}));
        ASSERT_EQ(send(*iPad, 61).first, "accepted");
        // The note after the return, perhaps after a probe heard late, and
        // nothing of the outage.
        MIDIEvents heard = reader->take(SIZE_MAX, 5s, 500ms);
        while (!heard.empty() && heard.front() == std::vector<std::uint8_t>{0x90, 100, 100}) {
            heard.erase(heard.begin());
        }
        EXPECT_EQ(heard, (MIDIEvents{{0x90, 61, 100}}))
            << "after restart " << round + 1 << ", " << probes << " probes";
    }

    // One line when the output goes and one when it is back, per restart.
    const std::string log = bridge.process().errorOutput();
    EXPECT_EQ(occurrences(log, "MIDI output lost"), restarts) << log;
    EXPECT_EQ(occurrences(log, "MIDI output is back"), restarts) << log;
    for (std::size_t i = 0; i < recoveries.size(); ++i) {
        std::printf("MIDI accepted %.0f ms and first heard %.0f ms after the JACK server "
                    "answered again (restart %zu)\n",
                    recoveries[i], firstPlayed[i], i + 1);
    }
    for (const double milliseconds : frozenAnswers) {
        std::printf("frozen server: refused after %.0f ms\n", milliseconds);
        EXPECT_LT(milliseconds, 2000.0) << "the wait for a cycle has no end";
    }
    EXPECT_EQ(bridge.terminate(), 0);
    reader.reset();
    EXPECT_TRUE(server.stop());
}

} // namespace
} // namespace varnello::endtoend
