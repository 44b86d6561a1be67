/*
 * Checks how the command road groups submitted commands into batches that run on a later turn of
 * the fixture's `main` queue. Batches are bounded in size, keep submission order, and after a
 * batch of several a short hold waits for more commands. `carry` runs everything at once, and a
 * MIDI output that takes commands later is waited on. The tests count batches through saves of the
 * tombstone file and collect answers through the completion passed to `submit`. `runDue` and
 * `advance` on `main` move the road's turns and timers forward.
 */
#include "bridge/BridgeCommandRoad.h"

#include "BridgeCoordinatorTestSupport.h"
#include "ledger/FaultInjectingFileSystem.h"
#include "outputs/SystemDatagramNetwork.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace varnello {
namespace {

using testing::midiCommand;

// Acknowledgement the road gives a command that ran: its identifier, `accepted` and no detail.
TessaroBridgeAcknowledgement accepted(const TessaroBridgeCommand& command) {
    return {command.id, TessaroBridgeAckStatus::accepted, std::nullopt};
}

// The road over a real ledger in a temporary folder, whose file system counts the
// saves, and a recording MIDI system; its queue is the test's executor.
class CommandRoadTest : public testing::CoordinatorFixture {
protected:
    CommandRoadTest() {
        // Set before `makeRoad`, because the ledger receives its limits when it is constructed.
        limits.maximumEntries = 256;
        road = makeRoad(BridgeCommandRoad::holdAfterBatch);
    }

    std::shared_ptr<BridgeCommandRoad> makeRoad(std::chrono::milliseconds hold) {
        auto made = std::make_shared<BridgeCommandRoad>(
            preferences, std::make_unique<OSCForwarder>(),
            std::make_unique<OSCBackupSender>(std::make_shared<SystemDatagramNetwork>()),
            std::make_unique<VirtualMIDISource>(
                std::make_unique<testing::RecordingMIDISystem>(midi), 1),
            std::make_unique<CommandLedger>(ledgerFile(), fileSystem, limits.maximumEntries,
                                            limits.bitCount, limits.hashCount,
                                            limits.maximumInsertions),
            hold);
        // The road posts its turns and hold timers on `main`, so nothing runs until the test
        // drives that queue.
        made->runOn(main);
        // Forgets the renames made while the road and ledger were set up, so `batches()` counts
        // only saves made by the test.
        fileSystem->clearCalls();
        return made;
    }

    // Submits the command; its answer is appended to `answered`.
    void submit(const TessaroBridgeCommand& command) {
        // Captures `this`, so the road must not outlive the fixture that collects the answers.
        road->submit(command, [this](const TessaroBridgeAcknowledgement& acknowledgement) {
            answered.push_back(acknowledgement);
        });
    }

    // Each batch saves the tombstone file once, when it is reserved.
    std::size_t batches() const {
        const auto tombstones = CommandLedger::tombstoneFileFor(ledgerFile());
        const auto& renamed = fileSystem->renamedTo();
        // Counts only renames onto the tombstone path; saves of the ledger file itself are ignored
        // here.
        return static_cast<std::size_t>(std::count(renamed.begin(), renamed.end(), tombstones));
    }

    // Note-on messages with key `i % 128` and velocity 1; the key wraps so it stays within the
    // 7-bit data range.
    static std::vector<TessaroBridgeCommand> notes(int count) {
        std::vector<TessaroBridgeCommand> commands;
        for (int i = 0; i < count; ++i) {
            commands.push_back(midiCommand({0x90, static_cast<std::uint8_t>(i % 128), 1}));
        }
        return commands;
    }

    std::shared_ptr<testing::FaultInjectingFileSystem> fileSystem =
        std::make_shared<testing::FaultInjectingFileSystem>();
    std::shared_ptr<BridgeCommandRoad> road;
    std::vector<TessaroBridgeAcknowledgement> answered;
};

TEST_F(CommandRoadTest, CommandsSubmittedInOneTurnRunAsOneBatchAtTheNextTurn) {
    const auto c = notes(2);
    submit(c[0]);
    submit(c[1]);
    // Both submits happen in one turn, so neither command may reach the MIDI system before the
    // queue runs.
    EXPECT_TRUE(midi->packets.empty()) << "nothing runs inside the submitting turn";
    EXPECT_EQ(road->pendingCount(), 2U);
    // One queued turn runs both waiting commands as a single batch.
    EXPECT_EQ(main.runDue(), 1U);
    EXPECT_EQ(batches(), 1U);
    EXPECT_EQ(midi->packets.size(), 2U);
    EXPECT_EQ(answered, (std::vector{accepted(c[0]), accepted(c[1])}));
    EXPECT_EQ(road->pendingCount(), 0U);
}

TEST_F(CommandRoadTest, BatchesAreBoundedAndKeepTheOrderOfSubmission) {
    // Six more than one batch may hold, so the commands must be split into exactly two batches.
    const std::size_t total = BridgeCommandRoad::maximumBatchSize + 6;
    const auto c = notes(static_cast<int>(total));
    for (const auto& command : c) {
        submit(command);
    }
    // A single `runDue` is expected to run both batches in turn.
    main.runDue();
    EXPECT_EQ(batches(), 2U);
    ASSERT_EQ(answered.size(), total);
    for (std::size_t i = 0; i < total; ++i) {
        EXPECT_EQ(answered[i], accepted(c[i]));
        EXPECT_EQ(midi->packets.at(i), (std::vector<std::uint8_t>{0x90, std::uint8_t(i % 128), 1}));
    }
}

// After a batch of two, the next batch waits until two commands are waiting or the hold time has
// passed. A batch of one sets no such wait.
TEST_F(CommandRoadTest, AfterABatchOfSeveralTheNextWaitsForAsManyCommandsOrTheHoldTime) {
    const auto c = notes(6);
    submit(c[0]);
    submit(c[1]);
    main.runDue();
    ASSERT_EQ(batches(), 1U);

    // `c[2]` alone is one command short of the two the last batch had, so it is held.
    submit(c[2]);
    main.runDue();
    EXPECT_EQ(batches(), 1U) << "held for the second iPad of the last batch";
    submit(c[3]);
    main.runDue();
    EXPECT_EQ(batches(), 2U);
    EXPECT_EQ(answered.size(), 4U) << "the two held commands ran together";

    submit(c[4]);
    // One millisecond short of the hold leaves `c[4]` waiting; the final millisecond releases it
    // as a batch of one.
    main.advance(BridgeCommandRoad::holdAfterBatch - std::chrono::milliseconds(1));
    EXPECT_EQ(batches(), 2U);
    main.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(batches(), 3U) << "never held longer than the hold time";
    EXPECT_EQ(answered.size(), 5U);

    submit(c[5]);
    main.runDue();
    EXPECT_EQ(batches(), 4U) << "a batch of one holds nothing back";
    EXPECT_EQ(answered.size(), 6U);
}

// A hold that enough commands ended left its timer behind, and that timer ended
// the next hold as soon as it fell due.
TEST_F(CommandRoadTest, AHoldEndsOnlyByItsOwnTimer) {
    using std::chrono::milliseconds;
    road.reset(); // releases the ledger for a road with a hold long enough to tell two apart
    // With a 5 ms hold, the first hold ends at 5 ms and the second at 7 ms, which keeps the two
    // timers apart.
    road = makeRoad(milliseconds(5));
    const auto c = notes(5);
    submit(c[0]);
    submit(c[1]);
    main.runDue();
    ASSERT_EQ(batches(), 1U) << "the first hold lasts until 5 ms";
    main.advance(milliseconds(2));
    submit(c[2]);
    submit(c[3]);
    main.runDue();
    ASSERT_EQ(batches(), 2U) << "enough came at 2 ms; the second hold lasts until 7 ms";

    // Time is now 5 ms, so the first hold's timer fires. `c[4]` must still wait for the second
    // hold.
    main.advance(milliseconds(3));
    submit(c[4]);
    main.runDue();
    EXPECT_EQ(batches(), 2U) << "the first hold's timer, due at 5 ms, ended the second hold";
    // At 7 ms the second hold's own timer releases `c[4]`.
    main.advance(milliseconds(2));
    EXPECT_EQ(batches(), 3U);
    EXPECT_EQ(answered.size(), 5U);
}

TEST_F(CommandRoadTest, CommandSubmittedByACompletionJoinsTheNextBatch) {
    const auto c = notes(4);
    // These completions submit further commands instead of recording answers. Their commands
    // arrive while the first batch is running.
    road->submit(c[0], [&](const TessaroBridgeAcknowledgement&) { submit(c[2]); });
    road->submit(c[1], [&](const TessaroBridgeAcknowledgement&) { submit(c[3]); });
    main.runDue();
    // `c[2]` and `c[3]` form a second batch within the same `runDue`; together they meet the
    // two-command hold.
    EXPECT_EQ(batches(), 2U);
    // Only the second batch's answers are recorded, because the first batch's completions submit
    // instead.
    EXPECT_EQ(answered, (std::vector{accepted(c[2]), accepted(c[3])}));
    EXPECT_EQ(midi->packets.size(), 4U);
}

TEST_F(CommandRoadTest, CarriedCommandsGoAfterThoseWaitingAndAreAnsweredWithinTheCall) {
    const auto c = notes(3);
    submit(c[0]);
    const std::vector carried{c[1], c[2]};
    // `carry` returns the answers of the carried commands directly, after running the already
    // waiting `c[0]` ahead of them.
    EXPECT_EQ(road->carry(carried), (std::vector{accepted(c[1]), accepted(c[2])}));
    EXPECT_EQ(answered, (std::vector{accepted(c[0])})) << "the waiting command was answered first";
    EXPECT_EQ(midi->packets,
              (std::vector<std::vector<std::uint8_t>>{{0x90, 0, 1}, {0x90, 1, 1}, {0x90, 2, 1}}));
    EXPECT_EQ(batches(), 1U) << "one batch for all three";
    main.runDue();
    // The turn queued by the first `submit` still runs, but the batch it would have run is already
    // done.
    EXPECT_EQ(answered.size(), 1U) << "the turn posted for the first command finds nothing";
    EXPECT_EQ(batches(), 1U);
}

// A MIDI output that passes commands on later (JACK, at its next cycle) takes
// them while the outcome is saved; only then is a MIDI command answered.
TEST_F(CommandRoadTest, MIDICommandIsAnsweredOnceItsOutputTookItAndNeverHoldsUpOSC) {
    // The output takes commands later. In submission order the two MIDI commands get status 0
    // (taken) and -3007 (refused).
    midi->ticketed = true;
    midi->takenStatuses = {0, -3007};
    const auto taken = midiCommand({0x90, 60, 100});
    const auto cue = testing::oscCommand("/cue/1");
    const auto notTaken = midiCommand({0x90, 61, 100});
    // Counts saves of the ledger file itself, where outcomes are recorded, as opposed to the
    // tombstone file.
    const auto ledgerSaves = [this] {
        const auto& renamed = fileSystem->renamedTo();
        return std::count(renamed.begin(), renamed.end(), ledgerFile());
    };
    std::vector<std::size_t> answeredAtEachWait;
    std::vector<long> savesAtEachWait;
    // Called each time the road waits on the MIDI output; two entries are expected, one for each
    // MIDI command.
    midi->duringAwait = [&] {
        answeredAtEachWait.push_back(answered.size());
        savesAtEachWait.push_back(ledgerSaves());
    };
    submit(taken);
    submit(cue);
    submit(notTaken);
    main.runDue();

    EXPECT_EQ(answeredAtEachWait, (std::vector<std::size_t>{1, 1}))
        << "the OSC cue is answered before the wait, the MIDI commands after it";
    EXPECT_EQ(savesAtEachWait, (std::vector<long>{2, 2}))
        << "the outcomes are saved before the wait, not after it";
    ASSERT_EQ(answered.size(), 3U);
    // The OSC cue is answered first even though it was submitted second, because the MIDI answers
    // come only after the wait.
    EXPECT_EQ(answered[0].commandID, cue.id);
    EXPECT_EQ(answered[1], accepted(taken));
    EXPECT_EQ(answered[2],
              BridgeCommandRoad::rejected(
                  notTaken.id, "CoreMIDI could not perform \u2018Send MIDI\u2019 (-3007)."));
    // Only the taken command's bytes reached the MIDI system.
    EXPECT_EQ(midi->packets, (std::vector<std::vector<std::uint8_t>>{{0x90, 60, 100}}));

    // The refused one was recorded failed: never played, not even when sent again.
    answered.clear();
    submit(notTaken);
    submit(taken);
    // The previous batch held three commands, so these two are held until the full hold time has
    // passed.
    main.advance(BridgeCommandRoad::holdAfterBatch);
    EXPECT_EQ(answered,
              (std::vector{
                  BridgeCommandRoad::rejected(notTaken.id, BridgeCommandRoad::failedBeforeDetail),
                  TessaroBridgeAcknowledgement{taken.id, TessaroBridgeAckStatus::duplicate,
                                               std::string(BridgeCommandRoad::duplicateDetail)}}));
    // Neither resubmitted command plays again.
    EXPECT_EQ(midi->packets.size(), 1U);
}

TEST_F(CommandRoadTest, RepeatOfARefusedMIDICommandInTheSameBatchIsAnsweredWithItsFailure) {
    midi->ticketed = true;
    // The only MIDI command is refused, and both copies of it go in one batch.
    midi->takenStatuses = {-3007};
    const auto command = midiCommand();
    submit(command);
    submit(command);
    main.runDue();
    EXPECT_EQ(answered,
              (std::vector{
                  BridgeCommandRoad::rejected(
                      command.id, "CoreMIDI could not perform \u2018Send MIDI\u2019 (-3007)."),
                  BridgeCommandRoad::rejected(command.id, BridgeCommandRoad::failedBeforeDetail)}));
    EXPECT_TRUE(midi->packets.empty());
}

TEST_F(CommandRoadTest, NothingRunsOnceTheRoadIsReleased) {
    submit(notes(1)[0]);
    // The road is released while its turn is still queued.
    road.reset();
    main.runDue();
    EXPECT_TRUE(midi->packets.empty());
    EXPECT_TRUE(answered.empty());
}

} // namespace
} // namespace varnello
