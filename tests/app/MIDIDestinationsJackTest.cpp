// The real program on a JACK server of the test's own keeps its MIDI port
// connected to the destination its preferences name: one that appears after
// the bridge started, after it is closed and opened again, after the bridge
// restarts and after the server restarts; never to a client nobody named; and
// every cue sent after a reconnection is heard. Prints how long each
// connection took.

#include "../outputs/JackMIDIReader.h"
#include "../outputs/OwnJackServer.h"
#include "MIDIDestinationBridge.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <jack/jack.h>

namespace varnello::endtoend {
namespace {

using namespace std::chrono_literals;
using test::JackMIDIReader;

constexpr const char* synthName = "varnello-test-synth";

// The notes of the note-on events the reader took.
std::vector<int> notesHeard(JackMIDIReader& reader, std::chrono::milliseconds wait) {
    std::vector<int> notes;
    for (const auto& event : reader.take(SIZE_MAX, wait, wait)) {
        if (event.size() == 3 && event[0] == 0x90) {
            notes.push_back(event[1]);
        }
    }
    return notes;
}

TEST(MIDIDestinationsJackTest, TheNamedDestinationIsKeptAcrossEveryRestart) {
    if (std::getenv("VARNELLO_TEST_JACK") == nullptr) {
        GTEST_SKIP() << "needs jackd (scripts/with-test-services.sh)";
    }
    test::OwnJackServer server("varnello-destinations-program-test");
    ASSERT_TRUE(server.start());
    // Every refused attempt while the server is away is expected.
    jack_set_error_function(+[](const char*) {});
    testing::TemporaryFolder folder;
    auto bystander = JackMIDIReader::openOnceServed("varnello-test-bystander");
    ASSERT_TRUE(bystander) << "the test's jackd never answered";
    MIDIDestinationBridge bridge(folder.path(), "jack", {synthName},
                                 {{"JACK_DEFAULT_SERVER", server.name()}});
    ASSERT_TRUE(bridge.start()) << bridge.process().errorOutput();
    const std::string bridgePort = "Varnello Bridge:Varnello Bridge";

    std::unique_ptr<JackMIDIReader> synth;
    const auto connectsWithin = [&](const char* what, std::chrono::steady_clock::time_point from) {
        const auto took = testing::millisecondsUntil(
            [&] { return synth && synth->connectedFrom(bridgePort); }, from, 10s);
        if (!took) {
            ADD_FAILURE() << what << ": not connected\n" << bridge.process().errorOutput();
            return;
        }
        std::printf("JACK: connected %.1f ms after %s\n", *took, what);
        EXPECT_TRUE(bridge.carriesCues(
            [&](std::chrono::milliseconds wait) { return notesHeard(*synth, wait); }, 60, 5))
            << what << ": " << bridge.whyNotCarried();
        EXPECT_FALSE(bystander->connectedFrom(bridgePort)) << "a client nobody named";
    };

    // It appears after the bridge started, then goes and comes back.
    for (const char* what : {"the destination appeared", "the destination came back"}) {
        synth.reset();
        std::this_thread::sleep_for(200ms);
        const auto appeared = std::chrono::steady_clock::now();
        synth = JackMIDIReader::open(synthName);
        ASSERT_TRUE(synth);
        connectsWithin(what, appeared);
    }

    ASSERT_TRUE(bridge.stop());
    ASSERT_TRUE(bridge.start()) << bridge.process().errorOutput();
    connectsWithin("the bridge restarted and said it was ready", bridge.readyAt());

    // The server goes and comes back; so do the clients, this process's last,
    // as JACK's library renews its view of a server only once all of them closed.
    const std::size_t logFrom = bridge.process().errorOutputSize();
    synth.reset();
    bystander.reset();
    server.stop();
    ASSERT_TRUE(bridge.process().awaitLine("MIDI output lost", 10s, logFrom));
    ASSERT_TRUE(server.start());
    bystander = JackMIDIReader::openOnceServed("varnello-test-bystander");
    ASSERT_TRUE(bystander);
    synth = JackMIDIReader::open(synthName);
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(synth);
    ASSERT_TRUE(bridge.process().awaitLine("MIDI output is back", 10s, logFrom))
        << bridge.process().errorOutput();
    connectsWithin("the server and the destination came back (the bridge reopens every second)",
                   back);

    EXPECT_TRUE(bridge.stop());
    synth.reset();
    bystander.reset();
}

} // namespace
} // namespace varnello::endtoend
