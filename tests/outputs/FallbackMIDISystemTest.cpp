/*
 * Checks FallbackMIDISystem, which wraps two FakeMIDISystems, each with its own shared state. The
 * tests look at which of the two serves calls, what name and status the wrapper reports, and which
 * hint it shows after both fail. The two fakes number their objects from 100 and 200, so a client
 * or endpoint reference shows which system made it. Most tests drive the wrapper directly through
 * useForOneSend. One puts it under a VirtualMIDISource to check that reopening after a loss stays
 * on the system chosen first.
 */
#include "outputs/FallbackMIDISystem.h"

#include "FakeMIDISystem.h"
#include "outputs/VirtualMIDISource.h"
#include "support/ManualExecutor.h"

#include <gtest/gtest.h>

namespace varnello {
namespace {

using test::FakeMIDIState;
using test::FakeMIDISystem;

class FallbackMIDISystemTest : public ::testing::Test {
protected:
    FallbackMIDISystem makeSystem() {
        // The first references passed reset each state's numbering, so a new wrapper's first
        // preferred client is 100 and its first fallback client is 200.
        return FallbackMIDISystem(std::make_unique<FakeMIDISystem>(preferred, 100),
                                  std::make_unique<FakeMIDISystem>(fallback, 200));
    }

    // Creates a client and source and emits once; the status of the first failing step.
    static MIDIStatus useForOneSend(MIDISystem& system) {
        MIDIClientRef client = 0;
        MIDIEndpointRef endpoint = 0;
        // createClient and createSource answer zero on success, so a nonzero status converts to
        // true and ends the run at that step.
        if (const MIDIStatus status = system.createClient("Varnello Bridge", client)) {
            return status;
        }
        if (const MIDIStatus status = system.createSource(client, "Varnello Bridge", endpoint)) {
            return status;
        }
        const std::uint8_t noteOn[] = {0x90, 0x3C, 0x64};
        MIDITicket ticket = 0;
        return system.emit(endpoint, system.currentHostTime(), noteOn, ticket);
    }

    std::shared_ptr<FakeMIDIState> preferred = std::make_shared<FakeMIDIState>();
    std::shared_ptr<FakeMIDIState> fallback = std::make_shared<FakeMIDIState>();
};

TEST_F(FallbackMIDISystemTest, PreferredSystemServesWhenItCreatesAClient) {
    auto system = makeSystem();
    EXPECT_EQ(useForOneSend(system), 0);
    EXPECT_EQ(preferred->packets.size(), 1U);
    EXPECT_TRUE(fallback->calls.empty());
}

TEST_F(FallbackMIDISystemTest, ItsNameIsTheNameOfTheSystemThatServes) {
    preferred->name = "alsa";
    fallback->name = "jack";
    preferred->createClientStatus = -2;
    auto system = makeSystem();
    EXPECT_EQ(system.systemName(), "alsa") << "the preferred until it fails";
    EXPECT_EQ(useForOneSend(system), 0);
    EXPECT_EQ(system.systemName(), "jack");
}

TEST_F(FallbackMIDISystemTest, FallbackServesEveryLaterCallWhenThePreferredFails) {
    preferred->createClientStatus = -2;
    fallback->hostTime = 42;
    auto system = makeSystem();

    EXPECT_EQ(useForOneSend(system), 0);
    ASSERT_EQ(fallback->packets.size(), 1U);
    EXPECT_EQ(fallback->packets[0].timeStamp, 42U);
    EXPECT_EQ(preferred->calls, std::vector<std::string>{"createClient Varnello Bridge"});

    // The fallback's first client is 200 and its source 201; disposing them through the wrapper
    // must reach the fallback and empty its live sets.
    system.disposeEndpoint(201);
    system.disposeClient(200);
    EXPECT_TRUE(fallback->liveClients.empty());
    EXPECT_TRUE(fallback->liveEndpoints.empty());
}

TEST_F(FallbackMIDISystemTest, PreferredFailureIsReportedWhenNeitherCreatesAClient) {
    preferred->createClientStatus = -2;
    fallback->createClientStatus = -17;
    auto system = makeSystem();

    // -2 is the preferred system's status; the caller does not see the fallback's -17, and neither
    // system keeps a client.
    EXPECT_EQ(useForOneSend(system), -2);
    EXPECT_TRUE(preferred->liveClients.empty());
    EXPECT_TRUE(fallback->liveClients.empty());
}

TEST_F(FallbackMIDISystemTest, ChoiceIsSettledByTheFirstClient) {
    preferred->createClientStatus = -2;
    auto system = makeSystem();
    MIDIClientRef first = 0;
    ASSERT_EQ(system.createClient("one", first), 0);

    // The preferred system recovering later must not split clients across systems.
    preferred->createClientStatus = 0;
    MIDIClientRef second = 0;
    ASSERT_EQ(system.createClient("two", second), 0);
    // Both clients land on the fallback, even though the preferred system would now succeed.
    EXPECT_EQ(fallback->liveClients, (std::set<MIDIClientRef>{first, second}));
    EXPECT_TRUE(preferred->liveClients.empty());
}

TEST_F(FallbackMIDISystemTest, ReopeningAfterALossKeepsTheSystemChosenAtStart) {
    preferred->createClientStatus = -2;
    VirtualMIDISource source(
        std::make_unique<FallbackMIDISystem>(std::make_unique<FakeMIDISystem>(preferred, 100),
                                             std::make_unique<FakeMIDISystem>(fallback, 200)),
        7);
    ManualExecutor queue;
    source.reopenOn(queue, queue, [](const MIDIOutputStatus&) {});
    queue.runDue();
    // The source's first client came from the fallback, numbered 200.
    ASSERT_EQ(source.client(), 200U);

    // The fallback's server goes away while the preferred system has become usable.
    fallback->loseEveryClient(-3004, 0);
    preferred->createClientStatus = 0;
    ASSERT_TRUE(preferred->lossHandler && fallback->lossHandler);
    fallback->lossHandler();
    queue.advance(std::chrono::milliseconds(1000));

    EXPECT_EQ(source.state(), MIDIConnectionState::connected);
    // 202 follows the fallback's client 200 and endpoint 201, so the reopened client is the
    // fallback's third object; the preferred system saw only the first attempt.
    EXPECT_EQ(source.client(), 202U);
    EXPECT_EQ(fallback->liveClients, (std::set<MIDIClientRef>{202}));
    EXPECT_EQ(preferred->calls, std::vector<std::string>{"createClient Varnello Bridge"});
}

TEST_F(FallbackMIDISystemTest, HintWeighsWhatBothSystemsFound) {
    const struct {
        std::optional<MIDIHint> preferred;
        std::optional<MIDIHint> fallback;
        std::optional<MIDIHint> shown;
    } cases[] = {
        // A module to load or a permission to grant is the preferred system's own fix.
        {MIDIHint::sequencerModuleNotLoaded, MIDIHint::jackServerNotRunning,
         MIDIHint::sequencerModuleNotLoaded},
        {MIDIHint::sequencerNotPermitted, MIDIHint::noJackServerInstalled,
         MIDIHint::sequencerNotPermitted},
        // A kernel without a sequencer leaves JACK as the way.
        {MIDIHint::sequencerNotInKernel, MIDIHint::pipeWireNeedsItsJackLibrary,
         MIDIHint::pipeWireNeedsItsJackLibrary},
        {MIDIHint::sequencerNotInKernel, std::nullopt, MIDIHint::sequencerNotInKernel},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case makes both systems fail, so the wrapper must pick between the two hints; the
        // status passed is whatever the failed createClient returned.
        preferred->createClientStatus = -2;
        fallback->createClientStatus = -17;
        preferred->hint = c.preferred;
        fallback->hint = c.fallback;
        auto system = makeSystem();
        MIDIClientRef client = 0;
        const MIDIStatus status = system.createClient("Varnello Bridge", client);
        EXPECT_EQ(system.hintAfterFailure(status), c.shown);
    }
}

} // namespace
} // namespace varnello
