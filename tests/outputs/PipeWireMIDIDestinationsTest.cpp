// Named destinations on PipeWire's JACK layer: this binary runs under pw-jack
// (its CTest command says so) against a PipeWire and WirePlumber of its own,
// which it restarts.

#include "JackMIDIReader.h"
#include "KeptSource.h"
#include "MIDITestSequences.h"
#include "outputs/MIDILibraryMessages.h"
#include "support/PipeWireSession.h"
#include "support/TemporaryFolder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <jack/jack.h>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using test::JackMIDIReader;
using test::KeptSource;
using State = MIDIDestinationState;
using Clock = std::chrono::steady_clock;

constexpr const char* destination = "varnello-test-synth";

// Whether the JACK library this process loaded is PipeWire's.
bool usesPipeWiresJackLibrary() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("pipewire-0.3/jack/libjack") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Sends notes until one arrives: a new link carries MIDI from the next cycle on.
bool carries(KeptSource& kept, JackMIDIReader& reader) {
    for (int attempt = 0; attempt < 30; ++attempt) {
        kept.sendNote();
        const auto heard = reader.take(1, 200ms);
        if (!heard.empty()) {
            return heard.front() == test::noteOn().front();
        }
    }
    return false;
}

TEST(PipeWireMIDIDestinationsTest, DestinationIsConnectedAgainAfterPipeWireRestarts) {
    if (!testing::PipeWireSession::installed()) {
        GTEST_SKIP() << "PipeWire is not installed";
    }
    if (!usesPipeWiresJackLibrary()) {
        GTEST_SKIP() << "run under pw-jack";
    }
    testing::TemporaryFolder folder;
    testing::PipeWireSession pipewire(folder.path());
    ASSERT_TRUE(pipewire.start()) << pipewire.output();
    for (const auto& [name, value] : pipewire.environment()) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Every refused attempt while PipeWire is away is expected: the messages go
    // where the bridge keeps the libraries' messages, not to the terminal.
    MIDILibraryMessages::capture();

    auto synth = JackMIDIReader::openOnceServed(destination, 5s);
    ASSERT_TRUE(synth) << pipewire.output();
    KeptSource kept(MIDIBackendChoice::jack, 0x50570001, {destination});
    // The port's name stays the same when it is reopened: no other bridge runs here.
    const std::string bridgePort = kept.source.endpointAddress();
    kept.reopenOnQueue();
    ASSERT_EQ(kept.awaitState(destination, State::connected), State::connected);
    ASSERT_TRUE(carries(kept, *synth));

    for (int round = 1; round <= 2; ++round) {
        synth.reset();
        pipewire.stopPipeWire();
        EXPECT_EQ(kept.awaitState(destination, State::notPresent), State::notPresent);
        ASSERT_TRUE(pipewire.startPipeWire()) << pipewire.output();
        const auto back = Clock::now();
        const auto reopened =
            testing::millisecondsUntil([&] { return kept.keeper.view().available; }, back, 10s);
        ASSERT_TRUE(reopened) << "the keeper never looked at the returned PipeWire";
        const auto appeared = Clock::now();
        synth = JackMIDIReader::openOnceServed(destination, 5s);
        ASSERT_TRUE(synth);
        const auto took = testing::millisecondsUntil(
            [&] { return synth->connectedFrom(bridgePort); }, appeared, 5s);
        ASSERT_TRUE(took) << "not connected after PipeWire's return " << round;
        std::printf("PipeWire back: the keeper looked again after %.0f ms, the destination was "
                    "connected %.1f ms after it appeared (restart %d)\n",
                    *reopened, *took, round);
        EXPECT_TRUE(carries(kept, *synth)) << "restart " << round;
    }
}

} // namespace
} // namespace varnello
