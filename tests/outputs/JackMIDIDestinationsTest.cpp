// Named destinations on a real JACK server: the session's (dummy driver, from
// scripts/with-test-services.sh) and, for its restart, one of the test's own.

#include "JackMIDIReader.h"
#include "KeptSource.h"
#include "MIDITestSequences.h"
#include "OwnJackServer.h"
#include "outputs/JackMIDIPatchbay.h"
#include "outputs/MIDILibraryMessages.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <jack/jack.h>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using test::JackMIDIReader;
using test::KeptSource;
using State = MIDIDestinationState;
using Clock = std::chrono::steady_clock;

std::uint32_t uniqueIDForThisProcess() {
    return 0x44530000U | (static_cast<std::uint32_t>(getpid()) & 0xFFFFU);
}

// Sends notes until one arrives: a new connection carries MIDI from the
// server's next cycle on.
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

class JackMIDIDestinationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!JackMIDIReader::open()) {
            if (std::getenv("VARNELLO_TEST_JACK") != nullptr) {
                FAIL() << "VARNELLO_TEST_JACK is set, but no JACK server answers";
            }
            GTEST_SKIP() << "no JACK server answers";
        }
    }
};

TEST_F(JackMIDIDestinationsTest, DestinationIsConnectedWhenItAppearsAndEachTimeItReturns) {
    KeptSource kept(MIDIBackendChoice::jack, uniqueIDForThisProcess(), {"varnello-test-synth"});
    const std::string bridge = kept.source.endpointAddress();
    ASSERT_FALSE(bridge.empty());
    EXPECT_EQ(kept.awaitState("varnello-test-synth", State::notPresent), State::notPresent);
    const auto bystander = JackMIDIReader::open("varnello-test-other");
    ASSERT_TRUE(bystander);

    for (int round = 1; round <= 3; ++round) {
        const auto appeared = Clock::now();
        auto synth = JackMIDIReader::open("varnello-test-synth");
        ASSERT_TRUE(synth);
        const auto took =
            testing::millisecondsUntil([&] { return synth->connectedFrom(bridge); }, appeared, 5s);
        ASSERT_TRUE(took) << "round " << round << ": never connected";
        std::printf("JACK destination connected %.1f ms after it appeared (round %d)\n", *took,
                    round);
        const auto status =
            kept.awaitDestination("varnello-test-synth", [](const MIDIDestinationStatus& s) {
                return s.state == State::connected;
            });
        EXPECT_EQ(status.state, State::connected);
        EXPECT_EQ(status.address, synth->portName());
        EXPECT_TRUE(carries(kept, *synth)) << "round " << round;

        synth.reset();
        EXPECT_EQ(kept.awaitState("varnello-test-synth", State::notPresent), State::notPresent);
    }
    EXPECT_FALSE(bystander->connectedFrom(bridge)) << "a client nobody named was connected";
    const auto offers = kept.keeper.view().offers;
    EXPECT_TRUE(std::any_of(offers.begin(), offers.end(), [&](const auto& offer) {
        return offer.address == bystander->portName() && !offer.named && !offer.connected;
    }));
}

TEST_F(JackMIDIDestinationsTest, FullPortNamesAndOnlyTheConnectionsItMadeAreRemoved) {
    const auto keptSynth = JackMIDIReader::open("varnello-test-kept");
    const auto manual = JackMIDIReader::open("varnello-test-manual");
    ASSERT_TRUE(keptSynth && manual);
    KeptSource kept(MIDIBackendChoice::jack, uniqueIDForThisProcess(), {});
    const std::string bridge = kept.source.endpointAddress();
    // Connected by a person before the name was given: not the keeper's to remove.
    ASSERT_TRUE(manual->connectFrom(bridge));
    kept.keeper.setNames({keptSynth->portName(), "varnello-test-manual", bridge,
                          std::string(JackMIDIPatchbay::clientName)});
    ASSERT_EQ(kept.awaitState(keptSynth->portName(), State::connected), State::connected);
    EXPECT_EQ(kept.awaitState("varnello-test-manual", State::connected), State::connected);
    EXPECT_EQ(kept.awaitState(bridge, State::notPresent), State::notPresent) << "its own port";
    EXPECT_EQ(kept.awaitState(std::string(JackMIDIPatchbay::clientName), State::notPresent),
              State::notPresent);

    kept.keeper.setNames({});
    EXPECT_TRUE(testing::millisecondsUntil([&] { return !keptSynth->connectedFrom(bridge); },
                                           Clock::now(), 5s))
        << "the keeper's own connection stayed";
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(manual->connectedFrom(bridge)) << "a connection the keeper did not make went";
}

TEST(JackMIDIDestinationsServerRestartTest, DestinationIsConnectedAgainAfterTheServerReturns) {
    test::OwnJackServer server("varnello-destinations-test");
    if (!server.start()) {
        if (std::getenv("VARNELLO_TEST_JACK") != nullptr) {
            FAIL() << "jackd could not be started";
        }
        GTEST_SKIP() << "no jackd here";
    }
    // Every refused connection to the absent server is expected.
    // They go where the bridge keeps the libraries' messages, as other tests of
    // this program expect, not to the terminal.
    MIDILibraryMessages::capture();
    auto synth = JackMIDIReader::openOnceServed("varnello-test-synth", 5s);
    ASSERT_TRUE(synth) << "the test's own jackd never answered";
    KeptSource kept(MIDIBackendChoice::jack, uniqueIDForThisProcess(), {"varnello-test-synth"});
    // The port's name stays the same when it is reopened: no other bridge runs here.
    const std::string bridgePort = kept.source.endpointAddress();
    kept.reopenOnQueue();
    ASSERT_EQ(kept.awaitState("varnello-test-synth", State::connected), State::connected);
    ASSERT_TRUE(carries(kept, *synth));

    for (int round = 1; round <= 2; ++round) {
        synth.reset();
        server.stop();
        EXPECT_EQ(kept.awaitState("varnello-test-synth", State::notPresent), State::notPresent);
        ASSERT_TRUE(server.start());
        // The source reopens about once a second, and the keeper looks again
        // from then on. The destination, a client of this process, comes after
        // it: JACK's library renews its view of a server only once every client
        // of the process has been closed.
        const auto serverBack = Clock::now();
        const auto reopened = testing::millisecondsUntil(
            [&] { return kept.keeper.view().available; }, serverBack, 10s);
        ASSERT_TRUE(reopened) << "the keeper never looked at the returned server";
        const auto appeared = Clock::now();
        synth = JackMIDIReader::openOnceServed("varnello-test-synth", 5s);
        ASSERT_TRUE(synth) << "the test's own jackd did not come back";
        const auto took = testing::millisecondsUntil(
            [&] { return synth->connectedFrom(bridgePort); }, appeared, 5s);
        ASSERT_TRUE(took) << "not connected after the server's return " << round;
        std::printf("JACK server back: the keeper looked again after %.0f ms, the destination "
                    "was connected %.1f ms after it appeared (restart %d)\n",
                    *reopened, *took, round);
        EXPECT_TRUE(carries(kept, *synth)) << "restart " << round;
    }
}

} // namespace
} // namespace varnello
