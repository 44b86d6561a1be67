// The coordinator hands the preference's MIDI destinations to their keeper at
// the start and at every change, tells it when the MIDI source's port is lost
// and back, and shows and logs where each destination stands. The keeper runs
// on the test's executor over a patchbay the test sets up.

#include "BridgeCoordinatorTestSupport.h"
#include "outputs/FakeMIDIPatchbay.h"
#include "outputs/FakeMIDISystem.h"
#include "support/TemporaryFolder.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using testing::CoordinatorFixture;
using State = MIDIDestinationState;
using Kind = MIDIPatchbay::Event::Kind;

class MIDIDestinationsCoordinatorTest : public CoordinatorFixture {
protected:
    MIDIDestinationsCoordinatorTest() {
        // Every fake MIDI system made, including one reopened after a loss, shares `midiState`, so
        // the test can fail and restore them all.
        makeMIDISystem = [state = midiState] {
            return std::make_unique<test::FakeMIDISystem>(state);
        };
        makeMIDIDestinations = [this] {
            return std::make_unique<MIDIDestinations>(
                [bay = patchbay](std::string_view) {
                    return std::make_unique<test::FakeMIDIPatchbay>(bay);
                },
                main);
        };
        // Before start, only Synth at 20:0 and Bystander at 21:0 exist; Keys at 22:0 is added
        // during a test.
        patchbay->ports = {{"20:0", "Synth", "in", true}, {"21:0", "Bystander", "in", true}};
    }

    // The hook is set before `start` so the first snapshot is captured; `runDue` then runs the
    // posted work, so the keeper has applied the preference before this returns.
    std::shared_ptr<BridgeCoordinator> startCoordinator() {
        auto coordinator = BridgeCoordinator::create(preferences, parts());
        coordinator->onSnapshotChange = [this](const BridgeRuntimeSnapshot& snapshot) {
            snapshots.push_back(snapshot);
        };
        coordinator->start();
        main.runDue();
        return coordinator;
    }

    // Every "runtime" line about a MIDI destination, with its level.
    std::vector<std::string> destinationLines() const {
        std::vector<std::string> lines;
        for (const LogRecord& record : logSink->records()) {
            // Both "MIDI to" status lines and "MIDI destination" warnings count; the level name is
            // prefixed, as in "info MIDI to Synth: connected (20:0)".
            if (record.category == "runtime" && (record.text.starts_with("MIDI to ") ||
                                                 record.text.starts_with("MIDI destination"))) {
                lines.push_back(std::string(logLevelName(record.level)) + " " + record.text);
            }
        }
        return lines;
    }

    // Searches the shown destinations by name. A missing name is recorded as a failure, and
    // notPresent is returned so the caller can go on.
    static State stateOf(const BridgeRuntimeSnapshot& snapshot, const std::string& name) {
        for (const auto& destination : snapshot.midiDestinations.destinations) {
            if (destination.name == name) {
                return destination.state;
            }
        }
        ADD_FAILURE() << name << " is not shown";
        return State::notPresent;
    }

    std::shared_ptr<test::FakeMIDIState> midiState = std::make_shared<test::FakeMIDIState>();
    std::shared_ptr<test::FakeMIDIPatchbayState> patchbay =
        std::make_shared<test::FakeMIDIPatchbayState>();
    std::vector<BridgeRuntimeSnapshot> snapshots;
};

TEST_F(MIDIDestinationsCoordinatorTest, ThePreferenceIsKeptFromTheStartAndAtEveryChange) {
    ASSERT_TRUE(preferences->addMIDIDestination("Synth"));
    auto coordinator = startCoordinator();
    EXPECT_TRUE(patchbay->connected("20:0"));
    EXPECT_FALSE(patchbay->connected("21:0")) << "a port nobody named";
    ASSERT_FALSE(snapshots.empty());
    EXPECT_EQ(stateOf(snapshots.back(), "Synth"), State::connected);
    // Two offers, matching the two ports the patchbay holds at start, named or not.
    EXPECT_EQ(snapshots.back().midiDestinations.offers.size(), 2U);

    // Named while absent: shown as such, connected when it comes.
    ASSERT_TRUE(preferences->addMIDIDestination("Keys"));
    main.runDue();
    EXPECT_EQ(stateOf(snapshots.back(), "Keys"), State::notPresent);
    patchbay->ports.push_back({"22:0", "Keys", "in", true});
    // Adding the port is not announced by itself; the change event is what lets the keeper see it
    // once `runDue` runs.
    patchbay->tell(Kind::changed);
    main.runDue();
    EXPECT_TRUE(patchbay->connected("22:0"));
    EXPECT_EQ(stateOf(snapshots.back(), "Keys"), State::connected);
    // The coordinator's current snapshot matches the last one published.
    EXPECT_EQ(coordinator->snapshot().midiDestinations, snapshots.back().midiDestinations);

    ASSERT_TRUE(preferences->removeMIDIDestination("Synth"));
    main.runDue();
    // Removing the name from the preference disconnects the connection the keeper had made.
    EXPECT_FALSE(patchbay->connected("20:0")) << "the keeper's own connection stays";
    EXPECT_EQ(snapshots.back().midiDestinations.destinations.size(), 1U);
    // Only connections are logged: Keys being absent when first named, and Synth's removal, add no
    // line.
    EXPECT_EQ(destinationLines(),
              (std::vector<std::string>{"info MIDI to Synth: connected (20:0)",
                                        "info MIDI to Keys: connected (22:0)"}));
}

TEST_F(MIDIDestinationsCoordinatorTest, NumbersAreAcceptedAndWarnedAboutOnce) {
    ASSERT_TRUE(preferences->addMIDIDestination("20:0"));
    auto coordinator = startCoordinator();
    EXPECT_TRUE(patchbay->connected("20:0"));
    ASSERT_TRUE(preferences->addMIDIDestination("Bystander"));
    main.runDue();
    const auto lines = destinationLines();
    // Three lines: the one warning, Synth's connection at 20:0 and Bystander's. Adding Bystander
    // re-applies the preference without repeating the warning.
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0],
              "default MIDI destination \u201820:0\u2019 is named by the MIDI system's numbers, "
              "which change from one session to the next; name it by its client and port "
              "instead (varnello-bridge midi list shows them)");
}

TEST_F(MIDIDestinationsCoordinatorTest, ALostPortIsConnectedAgainOnceItIsBack) {
    ASSERT_TRUE(preferences->addMIDIDestination("Synth"));
    auto coordinator = startCoordinator();
    ASSERT_TRUE(patchbay->connected("20:0"));
    // A monitor watches from here on.
    std::vector<MIDIDestinationStatus> told;
    coordinator->events()->subscribe([&told](const BridgeEvent& event) {
        if (const auto* changed = std::get_if<MIDIDestinationChanged>(&event.what)) {
            told.push_back(changed->destination);
        }
    });
    // Baseline, so the reconnect can be shown to open exactly one new patchbay.
    const int openedBefore = patchbay->opened;

    // The port goes, and its connections with it.
    midiState->loseEveryClient(-3004, -17);
    midiState->lossHandler();
    // The fake does not drop connections with the clients, so the test clears them as the server
    // would.
    patchbay->connections.clear();
    // Client creation still fails here, so the retry within this 1.5 s cannot reconnect.
    main.advance(1500ms);
    EXPECT_EQ(stateOf(snapshots.back(), "Synth"), State::notPresent)
        << "without the port there is nothing to look at";

    // The next retry, within the following second, creates the client, reopens a patchbay and
    // reconnects Synth.
    midiState->createClientStatus = 0;
    main.advance(1000ms);
    EXPECT_TRUE(patchbay->connected("20:0")) << "not connected again";
    EXPECT_EQ(patchbay->opened, openedBefore + 1);
    EXPECT_EQ(stateOf(snapshots.back(), "Synth"), State::connected);
    EXPECT_EQ(destinationLines(),
              (std::vector<std::string>{"info MIDI to Synth: connected (20:0)",
                                        "info MIDI to Synth: not present",
                                        "info MIDI to Synth: connected (20:0)"}));
    // Only changes after subscribing are seen: the port lost and the port back, with its address
    // once connected.
    EXPECT_EQ(told, (std::vector<MIDIDestinationStatus>{
                        {"Synth", State::notPresent, "", ""},
                        {"Synth", State::connected, "20:0", ""},
                    }));
}

} // namespace
} // namespace varnello
