// The real program on a running JACK server (the session's jackd, or PipeWire's
// JACK layer when the test runs under pw-jack): one iPad sends OSC and MIDI
// commands one at a time, in turn. Every MIDI command answered accepted is
// heard on the bridge's port, in order, and every OSC command's datagram
// arrives. Prints the answer times of both kinds: a MIDI command waits for the
// server's cycle, an OSC command does not, so the difference is what that wait
// costs an iPad.

#include "../outputs/JackMIDIReader.h"
#include "RealBridge.h"
#include "support/TemporaryFolder.h"
#include "support/Uuid.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace varnello::endtoend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::JackMIDIReader;
using MIDIEvents = std::vector<std::vector<std::uint8_t>>;

constexpr const char* bridgePort = "Varnello Bridge:Varnello Bridge";
constexpr int rounds = 200;
constexpr const char* notTaken = "CoreMIDI could not perform \u2018Send MIDI\u2019 (-3007).";

std::string midiCommandJson(const std::string& id, int note) {
    return R"({"type":"command","body":{"id":")" + id +
           R"(","payload":{"type":"midi","bytes":[144,)" + std::to_string(note) + ",100]}}}";
}

// The status and detail of the answer to one command, and how long it took.
struct Answer {
    std::string status;
    std::string detail;
    double milliseconds = 0;
};

Answer answer(FramedConnection& iPad, const std::string& json, const std::string& id) {
    const auto start = Clock::now();
    if (!iPad.send(json)) {
        return {"unsent", "", 0};
    }
    const auto reply = iPad.receive();
    const double milliseconds =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!reply || (*reply)["body"].value("commandID", "") != id) {
        return {"unanswered", "", milliseconds};
    }
    const auto& body = (*reply)["body"];
    return {body.value("status", ""), body.value("detail", ""), milliseconds};
}

void printFigures(const char* kind, std::vector<double> samples) {
    if (samples.empty()) {
        std::printf("%s: none answered\n", kind);
        return;
    }
    std::sort(samples.begin(), samples.end());
    const auto at = [&samples](double share) {
        return samples[static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1))];
    };
    std::printf("%s answered in %.2f ms (median), %.2f ms (90%%), %.2f ms (99%%), %.2f ms (most)\n",
                kind, at(0.5), at(0.9), at(0.99), samples.back());
}

TEST(MIDIAcknowledgementTest, AcceptedMIDIWasTakenByTheServerAndTheWaitIsPrinted) {
    if (std::getenv("VARNELLO_TEST_JACK") == nullptr) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    testing::TemporaryFolder folder;
    testing::OscAddressTally osc;
    RealBridge bridge(folder.path(), osc.port());
    const auto port = bridge.start();
    ASSERT_TRUE(port) << bridge.process().errorOutput();
    auto reader = JackMIDIReader::open();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->connectFrom(bridgePort));
    auto iPad = connectIPad(*port);
    ASSERT_TRUE(iPad);
    // The connection carries MIDI from one of the server's next cycles on.
    bool heard = false;
    for (int probe = 0; probe < 50 && !heard; ++probe) {
        const std::string id = Uuid::random().text();
        if (answer(*iPad, midiCommandJson(id, 1), id).status != "accepted") {
            continue;
        }
        heard = !reader->take(1, 100ms).empty();
    }
    ASSERT_TRUE(heard) << "nothing arrived through " << bridgePort;
    reader->take(SIZE_MAX, 300ms, 300ms);

    int refused = 0;
    std::vector<double> oscTimes;
    std::vector<double> midiTimes;
    MIDIEvents expected;
    for (int round = 0; round < rounds; ++round) {
        const std::string oscID = Uuid::random().text();
        const Answer cue =
            answer(*iPad, oscCommandJson(oscID, "/cue/" + std::to_string(round)), oscID);
        ASSERT_EQ(cue.status, "accepted") << "round " << round;
        oscTimes.push_back(cue.milliseconds);
        const std::string midiID = Uuid::random().text();
        const int note = round % 128;
        const Answer midi = answer(*iPad, midiCommandJson(midiID, note), midiID);
        // A server starved of time (the shared jackd is not real-time) may run no
        // cycle within the bound: then the command is refused, and must not sound.
        if (midi.status == "rejected" && midi.detail == notTaken) {
            ++refused;
            continue;
        }
        ASSERT_EQ(midi.status, "accepted") << "round " << round << ": " << midi.detail;
        midiTimes.push_back(midi.milliseconds);
        expected.push_back({0x90, static_cast<std::uint8_t>(note), 100});
    }
    const MIDIEvents played = reader->take(expected.size(), 10s, 2s);
    // A cycle the server lost (an xrun, on a loaded machine) loses its MIDI for
    // every program; what is heard is then still nothing but the accepted, in order.
    std::size_t matched = 0;
    for (std::size_t i = 0; i < expected.size() && matched < played.size(); ++i) {
        matched += expected[i] == played[matched] ? 1 : 0;
    }
    EXPECT_EQ(matched, played.size()) << "heard what was not accepted, or out of order";
    if (reader->xruns() == 0) {
        EXPECT_EQ(played.size(), expected.size()) << "an accepted command was not heard";
    }
    std::printf("%zu of %zu accepted MIDI commands heard, %d refused, %d cycles lost\n",
                played.size(), expected.size(), refused, reader->xruns());
    osc.awaitTotal(rounds, 10s);
    EXPECT_EQ(osc.total(), static_cast<std::size_t>(rounds));

    std::printf("JACK period: %u frames at %u Hz (%.1f ms)\n",
                jack_get_buffer_size(reader->client()), jack_get_sample_rate(reader->client()),
                1000.0 * jack_get_buffer_size(reader->client()) /
                    jack_get_sample_rate(reader->client()));
    printFigures("OSC command ", oscTimes);
    printFigures("MIDI command", midiTimes);
    reader.reset();
    EXPECT_EQ(bridge.terminate(), 0);
}

} // namespace
} // namespace varnello::endtoend
