// The real program on a real ALSA sequencer (inside the alsa-vm tool) keeps
// its MIDI port connected to the destination its preferences name: one that
// appears after the bridge started, after it is closed and opened again, and
// after the bridge restarts; never to a client nobody named; and every cue sent
// after a reconnection is heard. Prints how long each connection took.

#include "../outputs/AlsaSequencerReader.h"
#include "MIDIDestinationBridge.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

namespace varnello::endtoend {
namespace {

using namespace std::chrono_literals;
using test::AlsaSequencerReader;

constexpr const char* synthName = "Test Synth";

std::vector<int> notesHeard(AlsaSequencerReader& reader, std::chrono::milliseconds wait) {
    std::vector<int> notes;
    for (const auto& event : reader.take(SIZE_MAX, static_cast<int>(wait.count()))) {
        if (event.size() == 3 && event[0] == 0x90) {
            notes.push_back(event[1]);
        }
    }
    return notes;
}

TEST(MIDIDestinationsAlsaTest, TheNamedDestinationIsKeptAcrossEveryRestart) {
    if (::access("/dev/snd/seq", F_OK) != 0) {
        GTEST_SKIP() << "no ALSA sequencer here; run inside alsa-vm";
    }
    testing::TemporaryFolder folder;
    const auto bystander = AlsaSequencerReader::open("Bystander Synth");
    ASSERT_TRUE(bystander);
    MIDIDestinationBridge bridge(folder.path(), "alsa", {synthName});
    ASSERT_TRUE(bridge.start()) << bridge.process().errorOutput();

    std::unique_ptr<AlsaSequencerReader> synth;
    const auto bridgePort = [&]() -> std::optional<snd_seq_addr_t> {
        const auto ports = bystander->findPorts("Varnello Bridge", "Varnello Bridge");
        return ports.size() == 1 ? std::optional(ports[0].address) : std::nullopt;
    };
    const auto connectsWithin = [&](const char* what, std::chrono::steady_clock::time_point from) {
        const auto took = testing::millisecondsUntil(
            [&] {
                const auto port = bridgePort();
                return port && synth && synth->subscribedFrom(*port);
            },
            from, 10s);
        if (!took) {
            ADD_FAILURE() << what << ": not connected\n" << bridge.process().errorOutput();
            return;
        }
        std::printf("ALSA: connected %.1f ms after %s\n", *took, what);
        EXPECT_TRUE(bridge.carriesCues(
            [&](std::chrono::milliseconds wait) { return notesHeard(*synth, wait); }, 60, 5))
            << what << ": " << bridge.whyNotCarried();
        EXPECT_FALSE(bystander->subscribedFrom(*bridgePort())) << "a client nobody named";
    };

    for (const char* what : {"the destination appeared", "the destination came back"}) {
        synth.reset();
        std::this_thread::sleep_for(200ms);
        const auto appeared = std::chrono::steady_clock::now();
        synth = AlsaSequencerReader::open(synthName);
        ASSERT_TRUE(synth);
        connectsWithin(what, appeared);
    }

    ASSERT_TRUE(bridge.stop());
    ASSERT_TRUE(bridge.start()) << bridge.process().errorOutput();
    connectsWithin("the bridge restarted and said it was ready", bridge.readyAt());
    EXPECT_TRUE(bridge.stop());
}

} // namespace
} // namespace varnello::endtoend
