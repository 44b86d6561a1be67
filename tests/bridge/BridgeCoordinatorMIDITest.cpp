/*
 * Tests how the coordinator behaves when the MIDI server goes away and comes back. The fake MIDI
 * system keeps its state in `midiState`, so the test can fail every client, call the loss handler
 * and later let client creation succeed. While the output is lost, the coordinator retries client
 * creation once a second on the test's main executor. The tests expect that commands are rejected
 * meanwhile and stay failed afterwards, that the loss and the recovery are each logged once, and
 * that releasing the coordinator ends the retries without leaving a client open.
 */
#include "BridgeCoordinatorTestSupport.h"
#include "outputs/FakeMIDISystem.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using testing::CoordinatorFixture;
using testing::midiCommand;

// Exact texts the tests compare against: the rejection detail a command gets during the outage,
// and the two log lines for loss and recovery.
constexpr const char* refused = "CoreMIDI could not perform \u2018Send MIDI\u2019 (-3004).";
constexpr const char* lostLine = "MIDI output lost (status -3004); reopening it every second";
constexpr const char* backLine = "MIDI output is back";

// The coordinator over a MIDI system whose server can go away, with the
// server queue on the test's executor.
class MIDIOutageTest : public CoordinatorFixture {
protected:
    std::shared_ptr<BridgeCoordinator> startCoordinator() {
        // Set before `create`, so the coordinator and every client it reopens work on the same
        // `midiState` the test controls.
        makeMIDISystem = [state = midiState] {
            return std::make_unique<test::FakeMIDISystem>(state);
        };
        auto coordinator = BridgeCoordinator::create(preferences, parts());
        coordinator->start();
        main.runDue();
        return coordinator;
    }

    // Every "runtime" line about the MIDI output, with its level.
    std::vector<std::string> midiLines() const {
        std::vector<std::string> lines;
        for (const LogRecord& record : logSink->records()) {
            // Only the output's own lines count, so unrelated runtime lines cannot change the
            // expected lists; the level name is prefixed, giving "error MIDI output lost ...".
            if (record.category == "runtime" && record.text.starts_with("MIDI output")) {
                lines.push_back(std::string(logLevelName(record.level)) + " " + record.text);
            }
        }
        return lines;
    }

    // Builds the whole expected acknowledgement, so a rejection is compared by identifier, status
    // and detail at once.
    TessaroBridgeAcknowledgement rejected(const Uuid& id, std::string detail) const {
        return {id, TessaroBridgeAckStatus::rejected, std::move(detail)};
    }

    std::shared_ptr<test::FakeMIDIState> midiState = std::make_shared<test::FakeMIDIState>();
};

TEST_F(MIDIOutageTest, CommandsDuringTheOutageFailAndTheOutputComesBackLoggedOnceEach) {
    auto coordinator = startCoordinator();
    // This accepted command is the first packet sent, which is why two packets are expected at the
    // end.
    ASSERT_EQ(coordinator->handleCommand(midiCommand()).status, TessaroBridgeAckStatus::accepted);

    midiState->loseEveryClient(-3004, -17);
    midiState->lossHandler();
    std::vector<TessaroBridgeCommand> refusedCommands;
    // Each second brings a retry that still fails, and a fresh command sent after it is refused;
    // three seconds of this must still produce only one loss line.
    for (int second = 0; second < 3; ++second) {
        main.advance(1000ms);
        refusedCommands.push_back(midiCommand({0x90, 61, 100}));
        EXPECT_EQ(coordinator->handleCommand(refusedCommands.back()),
                  rejected(refusedCommands.back().id, refused));
    }
    EXPECT_EQ(midiLines(), (std::vector<std::string>{std::string("error ") + lostLine}));

    // From here the next client creation succeeds, so the retry due within the following second
    // brings the output back.
    midiState->createClientStatus = 0;
    main.advance(1000ms);
    EXPECT_EQ(midiLines(), (std::vector<std::string>{std::string("error ") + lostLine,
                                                     std::string("default ") + backLine}));

    const auto after = midiCommand({0x90, 62, 100});
    EXPECT_EQ(coordinator->handleCommand(after).status, TessaroBridgeAckStatus::accepted);
    // The refused ones were recorded failed: they never run, not even now.
    for (const auto& command : refusedCommands) {
        EXPECT_EQ(coordinator->handleCommand(command),
                  rejected(command.id, "This command failed previously and will not be retried."));
    }
    // Two packets: the command accepted before the outage and `after`; none of the refused
    // commands reached the MIDI system.
    ASSERT_EQ(midiState->packets.size(), 2U);
    EXPECT_EQ(midiState->packets[1].bytes, (std::vector<std::uint8_t>{0x90, 62, 100}));
    // Ten more seconds add no lines, so retrying and logging stop once the output is back.
    main.advance(10s);
    EXPECT_EQ(midiLines().size(), 2U);
}

TEST_F(MIDIOutageTest, ReleaseDuringAnOutageStopsTheAttempts) {
    auto coordinator = startCoordinator();
    midiState->loseEveryClient(-3004, -17);
    midiState->lossHandler();
    main.advance(2500ms);
    // Counts client creations under the bridge's name, which includes the one made at start.
    const auto attempts = [this] {
        return std::count(midiState->calls.begin(), midiState->calls.end(),
                          "createClient Varnello Bridge");
    };
    // One creation at start plus two retries at 1 s and 2 s into the 2.5 s that were advanced.
    EXPECT_EQ(attempts(), 1 + 2);

    // Released mid-outage: even though creation would now succeed, no further attempt is made and
    // no client remains open.
    coordinator.reset();
    midiState->createClientStatus = 0;
    main.advance(5s);
    EXPECT_EQ(attempts(), 1 + 2);
    EXPECT_TRUE(midiState->liveClients.empty());
}

} // namespace
} // namespace varnello
