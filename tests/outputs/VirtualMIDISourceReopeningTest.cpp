/*
 * Tests how VirtualMIDISource, over a FakeMIDISystem, handles losing its client: sends refused
 * while it is lost, reopening attempts about once a second on a ManualExecutor whose time the test
 * advances, and the statuses it reports. The fixture shares one FakeMIDIState with every fake
 * system it makes, so a test scripts failures through it and reads back the recorded calls, live
 * clients and endpoints, and sent packets. reopenOnQueue gives the same queue as both contexts and
 * records each status, keeping in changes one entry per change of state. The last test moves the
 * attempts onto a thread of their own to show that a hanging attempt does not block the queue.
 */
#include "FakeMIDISystem.h"
#include "outputs/VirtualMIDISource.h"
#include "outputs/VirtualMIDISourceError.h"
#include "support/ManualExecutor.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using test::FakeMIDIState;
using test::FakeMIDISystem;

constexpr MIDIStatus serverGone = -3004;
constexpr MIDIStatus noServer = -17;
const std::vector<std::uint8_t> noteOn = {0x90, 0x3C, 0x64};

// A status as the tests compare it: its state and the status code of its failure.
struct Change {
    MIDIConnectionState state;
    MIDIStatus status;
    friend bool operator==(const Change&, const Change&) = default;
};

class VirtualMIDISourceReopeningTest : public ::testing::Test {
protected:
    // The number comes back as the uniqueID property, written in decimal as 1414939185.
    std::unique_ptr<VirtualMIDISource> makeSource() {
        return std::make_unique<VirtualMIDISource>(std::make_unique<FakeMIDISystem>(state),
                                                   0x54564231);
    }

    // The queue makes the attempts too: these tests are about what is tried when.
    void reopenOnQueue(VirtualMIDISource& source) {
        // The same queue is given for both contexts, so advancing its time drives the attempts as
        // well.
        source.reopenOn(queue, queue, [this](const MIDIOutputStatus& status) {
            EXPECT_TRUE(queue.isCurrent());
            // A status without a failure counts as code 0.
            const Change change{status.state, status.failure ? status.failure->status() : 0};
            // What a log shows: one line each time the state changes.
            if (changes.empty() || changes.back().state != change.state) {
                changes.push_back(change);
            }
            statuses.push_back(status);
        });
        // Runs what reopenOn posts at once, before the test goes on.
        queue.runDue();
    }

    // The loss handler as JACK calls it: on a thread of its own.
    void tellLossFromAnotherThread() {
        ASSERT_TRUE(state->lossHandler);
        // join waits for the handler, so the loss has been posted before the test goes on.
        std::thread([handler = state->lossHandler] { handler(); }).join();
    }

    // The text of the error a send fails with; nothing when it succeeds.
    static std::optional<std::string> sendError(VirtualMIDISource& source) {
        try {
            source.send(noteOn);
        } catch (const VirtualMIDISourceError& error) {
            return error.message();
        }
        return std::nullopt;
    }

    // Counts exact matches only, such as "emit 101".
    long count(const std::string& call) const {
        return std::count(state->calls.begin(), state->calls.end(), call);
    }

    // Every fake system made by makeSource records into this state.
    std::shared_ptr<FakeMIDIState> state = std::make_shared<FakeMIDIState>();
    ManualExecutor queue;
    std::vector<Change> changes;
    std::vector<MIDIOutputStatus> statuses;
};

TEST_F(VirtualMIDISourceReopeningTest, LostServerRefusesSendsThenReopensTheSameSourceOnceASecond) {
    auto source = makeSource();
    reopenOnQueue(*source);
    // The fake numbers its objects in order: client 100, then source 101.
    ASSERT_EQ(source->endpoint(), 101U);

    // The second code is what creating a new client fails with, until createClientStatus is set
    // back to 0 below.
    state->loseEveryClient(serverGone, noServer);
    tellLossFromAnotherThread();
    // The handler only posts to the queue; runDue delivers it.
    EXPECT_TRUE(changes.empty()) << "the news must wait for the queue";
    queue.runDue();

    EXPECT_EQ(source->state(), MIDIConnectionState::lost);
    EXPECT_EQ(changes, (std::vector<Change>{{MIDIConnectionState::lost, serverGone}}));
    // Refused without reaching the system: nothing is kept to be played later.
    const std::size_t emitsBefore = static_cast<std::size_t>(count("emit 101"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sendError(*source), "CoreMIDI could not perform \u2018Send MIDI\u2019 (-3004).");
    }
    EXPECT_EQ(static_cast<std::size_t>(count("emit 101")), emitsBefore);

    // About once a second, and not before.
    state->calls.clear();
    // The first attempt comes 1000 ms after the loss: none at 999 ms, one at 1000 ms.
    queue.advance(999ms);
    EXPECT_EQ(count("createClient Varnello Bridge"), 0);
    queue.advance(1ms);
    // The lost client goes first, with whatever it still held.
    EXPECT_EQ(state->calls, (std::vector<std::string>{"disposeEndpoint 101", "disposeClient 100",
                                                      "createClient Varnello Bridge"}));
    EXPECT_TRUE(state->liveClients.empty());
    EXPECT_TRUE(state->liveEndpoints.empty());
    // Three more seconds give attempts at 2, 3 and 4 s, so four in all.
    queue.advance(3000ms);
    EXPECT_EQ(count("createClient Varnello Bridge"), 4);
    EXPECT_EQ(changes.size(), 1U) << "one line for the loss, however long it lasts";
    // The status says why the attempts fail, told once, not at every attempt.
    ASSERT_EQ(statuses.size(), 2U);
    EXPECT_EQ(statuses.back().state, MIDIConnectionState::lost);
    EXPECT_EQ(statuses.back().failure,
              VirtualMIDISourceError::coreMIDI("Create MIDI client", noServer));
    // Refusals keep the status that ended the output.
    EXPECT_EQ(sendError(*source), "CoreMIDI could not perform \u2018Send MIDI\u2019 (-3004).");

    // The server is back: the next attempt publishes the same source again.
    state->createClientStatus = 0;
    state->calls.clear();
    state->properties.clear();
    queue.advance(1000ms);
    // A new client 102 and source 103, with the same properties set again.
    const std::vector<std::string> reopened = {
        "createClient Varnello Bridge",
        "createSource 102 Varnello Bridge",
        "set manufacturer 103",
        "set model 103",
        "set uniqueID 103",
    };
    EXPECT_EQ(state->calls, reopened);
    EXPECT_EQ(state->properties, (std::map<std::string, std::string>{{"manufacturer", "QV"},
                                                                     {"model", "Varnello Bridge"},
                                                                     {"uniqueID", "1414939185"}}));
    EXPECT_EQ(changes, (std::vector<Change>{{MIDIConnectionState::lost, serverGone},
                                            {MIDIConnectionState::connected, 0}}));
    EXPECT_EQ(source->state(), MIDIConnectionState::connected);

    // The send goes to the new endpoint 103, not to the lost 101.
    EXPECT_EQ(sendError(*source), std::nullopt);
    ASSERT_EQ(state->packets.size(), 1U);
    EXPECT_EQ(state->packets[0].endpoint, 103U);
    EXPECT_EQ(state->packets[0].bytes, noteOn);

    // Nothing more is tried once the source is back.
    state->calls.clear();
    queue.advance(10s);
    EXPECT_TRUE(state->calls.empty());
    // No retry is left scheduled once the source is connected.
    EXPECT_EQ(queue.pendingCount(), 0U);
}

TEST_F(VirtualMIDISourceReopeningTest, SendThatFindsTheClientBrokenLosesItAndReopensIt) {
    // The sequencer's way: no news of its own, only a failing send.
    constexpr MIDIStatus noDevice = -19;
    auto source = makeSource();
    reopenOnQueue(*source);
    state->loseEveryClient(noDevice, noDevice);

    EXPECT_EQ(sendError(*source), "CoreMIDI could not perform \u2018Send MIDI\u2019 (-19).");
    // The send alone reports the loss; the loss handler is never called in this test.
    EXPECT_EQ(changes, (std::vector<Change>{{MIDIConnectionState::lost, noDevice}}));
    EXPECT_EQ(sendError(*source), "CoreMIDI could not perform \u2018Send MIDI\u2019 (-19).");
    // Only the first send reaches the system; the one after the loss is refused before it.
    EXPECT_EQ(count("emit 101"), 1);

    state->createClientStatus = 0;
    queue.advance(1000ms);
    EXPECT_EQ(count("disposeClient 100"), 1);
    EXPECT_EQ(source->state(), MIDIConnectionState::connected);
    EXPECT_EQ(sendError(*source), std::nullopt);
    EXPECT_EQ(changes.size(), 2U);
}

TEST_F(VirtualMIDISourceReopeningTest, SourceThatNeverOpenedKeepsTryingUntilASystemAppears) {
    state->createClientStatus = noServer;
    state->hint = MIDIHint::jackServerNotRunning;
    auto source = makeSource();
    ASSERT_EQ(source->state(), MIDIConnectionState::notOpened);
    reopenOnQueue(*source);

    queue.advance(3000ms);
    // One attempt at creation and then one at each of 1, 2 and 3 s.
    EXPECT_EQ(count("createClient Varnello Bridge"), 1 + 3);
    EXPECT_TRUE(statuses.empty()) << "the same failure is no news";
    EXPECT_EQ(sendError(*source), "CoreMIDI could not perform \u2018Send MIDI\u2019 (-17).");

    // What is found changes: the status follows.
    state->hint = MIDIHint::pipeWireNeedsItsJackLibrary;
    // A new hint is news even though the state stays notOpened.
    queue.advance(1000ms);
    ASSERT_EQ(statuses.size(), 1U);
    EXPECT_EQ(statuses[0].state, MIDIConnectionState::notOpened);
    EXPECT_EQ(statuses[0].hint, MIDIHint::pipeWireNeedsItsJackLibrary);

    state->createClientStatus = 0;
    queue.advance(1000ms);
    EXPECT_EQ(source->state(), MIDIConnectionState::connected);
    EXPECT_EQ(source->status().failure, std::nullopt);
    EXPECT_EQ(source->status().hint, std::nullopt);
    EXPECT_EQ(sendError(*source), std::nullopt);
    ASSERT_EQ(state->packets.size(), 1U);
    EXPECT_EQ(state->packets[0].endpoint, source->endpoint());
}

// A failing send whose status does not mark the client as lost keeps the same client and starts no
// attempts.
TEST_F(VirtualMIDISourceReopeningTest, FailureThatLeavesTheClientUsableKeepsIt) {
    auto source = makeSource();
    reopenOnQueue(*source);
    state->emitStatus = -50;

    EXPECT_EQ(sendError(*source), "CoreMIDI could not perform \u2018Send MIDI\u2019 (-50).");
    EXPECT_EQ(source->state(), MIDIConnectionState::connected);
    EXPECT_EQ(state->liveClients, (std::set<MIDIClientRef>{100}));
    queue.advance(5s);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(count("createClient Varnello Bridge"), 1);
}

TEST_F(VirtualMIDISourceReopeningTest, SourceRefusedDuringAnAttemptReleasesItsClientAndTriesAgain) {
    auto source = makeSource();
    reopenOnQueue(*source);
    state->loseEveryClient(serverGone, 0);
    // The attempt gets a client but cannot create its source, so it must release that client.
    state->createSourceStatus = -5;
    tellLossFromAnotherThread();
    queue.advance(1000ms);

    EXPECT_EQ(source->state(), MIDIConnectionState::lost);
    EXPECT_TRUE(state->liveClients.empty()) << "the attempt's client is left behind";
    EXPECT_EQ(sendError(*source), "CoreMIDI could not perform \u2018Send MIDI\u2019 (-3004).");

    state->createSourceStatus = 0;
    queue.advance(1000ms);
    EXPECT_EQ(source->state(), MIDIConnectionState::connected);
    EXPECT_EQ(state->liveClients.size(), 1U);
}

// A loss before reopenOn cannot post anywhere; the attempts start once the contexts are given.
TEST_F(VirtualMIDISourceReopeningTest, LossBeforeTheContextIsNamedIsTakenUpThen) {
    const struct {
        const char* name;
        bool noticedBySend;
    } cases[] = {{"told by the system", false}, {"noticed by a send", true}};
    for (const auto& c : cases) {
        state = std::make_shared<FakeMIDIState>();
        changes.clear();
        auto source = makeSource();
        state->loseEveryClient(serverGone, 0);
        if (c.noticedBySend) {
            EXPECT_TRUE(sendError(*source)) << c.name;
        } else {
            state->lossHandler();
        }
        // Nothing can be queued yet, since no context has been given.
        EXPECT_EQ(queue.pendingCount(), 0U) << c.name;

        reopenOnQueue(*source);
        queue.advance(1000ms);
        EXPECT_EQ(source->state(), MIDIConnectionState::connected) << c.name;
        EXPECT_EQ(sendError(*source), std::nullopt) << c.name;
    }
}

TEST_F(VirtualMIDISourceReopeningTest, NothingIsPostedOrOpenedOnceReopeningStops) {
    auto source = makeSource();
    reopenOnQueue(*source);
    state->loseEveryClient(serverGone, 0);
    tellLossFromAnotherThread();
    queue.runDue();
    // The first attempt, due 1 s after the loss.
    ASSERT_EQ(queue.pendingCount(), 1U); // the first attempt

    source->stopReopening();
    // A loss told after stopReopening must post nothing.
    state->lossHandler();
    queue.advance(5s);
    EXPECT_EQ(count("createClient Varnello Bridge"), 1) << "only the first, at creation";
    EXPECT_EQ(queue.pendingCount(), 0U);

    // The lost client, which no attempt released, goes with the source.
    state->calls.clear();
    source.reset();
    EXPECT_EQ(state->calls, (std::vector<std::string>{"disposeEndpoint 101", "disposeClient 100"}));
}

TEST_F(VirtualMIDISourceReopeningTest, LossToldAgainWhileLostStartsNoSecondRoundOfAttempts) {
    auto source = makeSource();
    reopenOnQueue(*source);
    state->loseEveryClient(serverGone, noServer);
    for (int i = 0; i < 3; ++i) {
        tellLossFromAnotherThread();
    }
    queue.advance(5000ms);
    // One attempt at creation and then one each second for 5 s: the repeated losses add no extra
    // round.
    EXPECT_EQ(count("createClient Varnello Bridge"), 1 + 5);
    EXPECT_EQ(changes.size(), 1U);
}

// The opening context on a thread of its own, its time running ten times as fast.
class OpeningThread {
public:
    // The lambda captures the local promise by reference; that is enough because get() below waits
    // for set_value, and the thread never touches the promise again.
    OpeningThread() {
        std::promise<ManualExecutor*> started;
        auto executor = started.get_future();
        thread_ = std::thread([this, &started] {
            // The executor lives on the thread's stack, so the pointer handed out stays valid only
            // until the destructor joins the thread.
            ManualExecutor opener;
            started.set_value(&opener);
            while (!done_) {
                // 10 ms of executor time for each 1 ms or more of sleep: about ten times real
                // time.
                opener.advance(10ms);
                std::this_thread::sleep_for(1ms);
            }
        });
        executor_ = executor.get();
    }
    ~OpeningThread() {
        done_ = true;
        thread_.join();
    }
    Executor& executor() { return *executor_; }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
    ManualExecutor* executor_ = nullptr;
};

TEST_F(VirtualMIDISourceReopeningTest, AttemptUnderWayNeverHoldsUpTheQueue) {
    auto source = makeSource();
    OpeningThread opening;
    // The queue gets the news and the swap, while the attempts run on the opening thread.
    source->reopenOn(queue, opening.executor(), [](const MIDIOutputStatus&) {});
    queue.runDue();

    // The server is back but slow to answer: the attempt hangs in its open.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto hung = std::make_shared<std::atomic<bool>>(false);
    // exchange makes only the first createClient hang, so later attempts go straight through.
    state->onCreateClient = [&entered, released, hung] {
        if (!hung->exchange(true)) {
            entered.set_value();
            released.wait();
        }
    };
    state->loseEveryClient(serverGone, 0);
    tellLossFromAnotherThread();
    queue.runDue();
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready) << "no attempt came";

    // Meanwhile the queue refuses at once, and goes on with its other work.
    EXPECT_EQ(sendError(*source), "CoreMIDI could not perform \u2018Send MIDI\u2019 (-3004).");
    bool otherWorkRan = false;
    // The queue still runs other work while the attempt is blocked on the other thread.
    queue.post([&otherWorkRan] { otherWorkRan = true; });
    queue.runDue();
    EXPECT_TRUE(otherWorkRan);
    EXPECT_EQ(source->state(), MIDIConnectionState::lost);

    // Only the swap of the opened client runs on the queue.
    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The opened client is handed back through the queue, so the test keeps running it until the
    // source reports connected.
    while (source->state() != MIDIConnectionState::connected &&
           std::chrono::steady_clock::now() < deadline) {
        queue.runDue();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(source->state(), MIDIConnectionState::connected);
    EXPECT_EQ(sendError(*source), std::nullopt);
    // opening is destroyed before source, so reopening is stopped first and no attempt is left on
    // an executor that is about to go.
    source->stopReopening();
}

} // namespace
} // namespace varnello
