// The bridge's events: the stream's hop to the main thread and its bound, every
// answered command with its times (on a clock that steps 1 ms at each reading), and
// the coordinator's events from its server, its MIDI output and its listener.

#include "BridgeCoordinatorTestSupport.h"
#include "bridge/BridgeCommandRoad.h"
#include "bridge/BridgeEventStream.h"
#include "ledger/FaultInjectingFileSystem.h"
#include "outputs/FakeMIDISystem.h"
#include "outputs/SystemDatagramNetwork.h"
#include "server/WireHelpers.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using testing::midiCommand;
using testing::oscCommand;

// A fixed wall-clock origin, 500000 hours after the system clock's epoch, so expected event times
// never depend on the real time.
const auto wallStart = std::chrono::system_clock::time_point(std::chrono::hours(500000));

// A clock that moves 1 ms at every reading, and counts them.
struct SteppingClock {
    // Tests set this back to 0 so the next reading again gives 1 ms. A watchless test checks that
    // it stays 0.
    int readings = 0;

    // The returned clock captures this, so the SteppingClock must outlive any stream that reads
    // it. Reading n gives n ms past the steady epoch and wallStart plus n ms; the third reading,
    // for example, gives 3 ms on both.
    BridgeEventStream::Clock function() {
        return [this] {
            ++readings;
            const auto elapsed = std::chrono::milliseconds(readings);
            return BridgeEventStream::Instant{std::chrono::steady_clock::time_point(elapsed),
                                              wallStart + elapsed};
        };
    }
};

// Stamps an event at the wall time that the stepping clock's reading of the same number gives, so
// at(3, …) matches the third reading.
BridgeEvent at(int millisecond, BridgeEvent::What what) {
    return BridgeEvent{wallStart + std::chrono::milliseconds(millisecond), std::move(what)};
}

class EventStreamTest : public ::testing::Test {
protected:
    // Every event delivered, and whether it came on the main thread.
    void record() {
        // The check inside the handler fails any delivery that does not run from the executor.
        subscription = stream->subscribe([this](const BridgeEvent& event) {
            delivered.push_back(event);
            EXPECT_TRUE(main.isCurrent());
        });
    }

    static std::vector<BridgeEvent> lostEvents(std::uint64_t count) {
        return {at(0, EventsLost{count})};
    }

    ManualExecutor main;
    // Built without a clock, so only order and thread are checked here, not times.
    std::shared_ptr<BridgeEventStream> stream = std::make_shared<BridgeEventStream>(main);
    BridgeEventStream::Subscription subscription{};
    std::vector<BridgeEvent> delivered;
};

TEST_F(EventStreamTest, PostedEventsArriveInOrderOnTheMainThreadAndPublishedOnesAtOnce) {
    EXPECT_FALSE(stream->wanted());
    record();
    EXPECT_TRUE(stream->wanted());
    const Uuid connection = Uuid::random();
    stream->post({at(1, IPadConnected{connection, "127.0.0.1:50000"}),
                  at(2, IPadSaidHello{connection, "Stage Left"})});
    stream->post({at(3, IPadDisconnected{connection, "Stage Left"})});
    EXPECT_TRUE(delivered.empty()) << "posting delivers nothing within the call";
    // Publishing delivers within the call, so this event lands first, ahead of the three posted
    // earlier. That is why the posted ones are expected at indices 1 to 3.
    stream->publish(at(4, ListenerChanged{BridgeServerState::ready(40123)}));
    ASSERT_EQ(delivered.size(), 1u);
    main.runDue();
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_EQ(delivered[1], at(1, IPadConnected{connection, "127.0.0.1:50000"}));
    EXPECT_EQ(delivered[2], at(2, IPadSaidHello{connection, "Stage Left"}));
    EXPECT_EQ(delivered[3], at(3, IPadDisconnected{connection, "Stage Left"}));

    // After the last subscriber leaves, wanted() turns false and a later post reaches nobody,
    // leaving the count at 4.
    stream->unsubscribe(subscription);
    EXPECT_FALSE(stream->wanted());
    stream->post({at(5, EventsLost{1})});
    main.runDue();
    EXPECT_EQ(delivered.size(), 4u);
}

TEST_F(EventStreamTest, WhatDoesNotFitWhileTheMainThreadLagsIsCountedAndToldBeforeTheNext) {
    record();
    const std::size_t batch = 64;
    const std::vector<BridgeEvent> events(batch, at(1, EventsLost{0}));
    // Posts whole batches of 64 until at least maximumWaiting have been posted without the
    // executor running; the check after the first run expects exactly maximumWaiting delivered.
    for (std::size_t posted = 0; posted < BridgeEventStream::maximumWaiting; posted += batch) {
        stream->post(events);
    }
    // Nothing more fits until the main thread has taken what waits.
    stream->post(events);
    // Neither this batch of 64 nor the single event after it fits, so 65 are counted as lost.
    stream->post({at(2, EventsLost{0})});
    main.runDue();
    EXPECT_EQ(delivered.size(), BridgeEventStream::maximumWaiting);

    stream->post({at(3, IPadConnected{Uuid{}, ""})});
    main.runDue();
    ASSERT_EQ(delivered.size(), BridgeEventStream::maximumWaiting + 2);
    // The loss is told with its count, 64 + 1 = 65, stamped with the time of the next event that
    // fits (3 ms) and delivered just before it.
    EXPECT_EQ(delivered[delivered.size() - 2], at(3, EventsLost{batch + 1}));
    EXPECT_EQ(delivered.back(), at(3, IPadConnected{Uuid{}, ""}));
}

TEST_F(EventStreamTest, AHandlerMayUnsubscribeItselfAndOthersWhileEventsAreDelivered) {
    std::vector<std::string> calls;
    BridgeEventStream::Subscription second{};
    const auto first = stream->subscribe([&](const BridgeEvent&) {
        calls.push_back("first");
        stream->unsubscribe(second);
    });
    second = stream->subscribe([&](const BridgeEvent&) { calls.push_back("second"); });
    const auto third = stream->subscribe([&](const BridgeEvent&) {
        calls.push_back("third");
        stream->unsubscribe(first);
    });
    stream->post({at(1, EventsLost{1}), at(2, EventsLost{2})});
    main.runDue();
    // For the first event, "first" removes "second" before "second" runs, and "third" then removes
    // "first". For the second event, only "third" is left, so removals take effect within the same
    // delivery.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "third", "third"}));
    stream->unsubscribe(third);
    EXPECT_FALSE(stream->wanted());
}

TEST_F(EventStreamTest, EventsPostedForAStreamThatIsGoneAreDropped) {
    record();
    stream->post({at(1, EventsLost{1})});
    stream.reset();
    // The hop posted earlier still runs once on the executor, but with the stream gone it delivers
    // nothing.
    EXPECT_EQ(main.runDue(), 1u);
    EXPECT_TRUE(delivered.empty());
}

// The road with a stream on the stepping clock, over a real ledger whose saves can
// fail on demand and a recording MIDI system; its queue is the test's executor.
class RoadEventsTest : public testing::CoordinatorFixture {
protected:
    // Built on the fixture's preferences, recording MIDI record and ledger path, with the
    // fault-injecting file system in place of the real one so that a save can be made to fail.
    RoadEventsTest() {
        road = std::make_shared<BridgeCommandRoad>(
            preferences, std::make_unique<OSCForwarder>(),
            std::make_unique<OSCBackupSender>(std::make_shared<SystemDatagramNetwork>()),
            std::make_unique<VirtualMIDISource>(
                std::make_unique<testing::RecordingMIDISystem>(midi), 1),
            std::make_unique<CommandLedger>(ledgerFile(), fileSystem, limits.maximumEntries,
                                            limits.bitCount, limits.hashCount,
                                            limits.maximumInsertions));
        // The road's work goes to the test's executor, so nothing is carried until runDue.
        road->runOn(main);
        road->reportTo(stream);
    }

    void watch() {
        stream->subscribe([this](const BridgeEvent& event) { events.push_back(event); });
    }

    // Submits each command from the iPad and runs the queue until all are answered.
    void carry(const std::vector<TessaroBridgeCommand>& commands) {
        for (const auto& command : commands) {
            road->submitFrom(origin, command, [](const TessaroBridgeAcknowledgement&) {});
        }
        main.runDue();
    }

    // Builds the expected event for a command from the fixture's iPad, carrying that origin's
    // connection and display name.
    CommandAnswered answered(const TessaroBridgeCommand& command, TessaroBridgeAckStatus status,
                             std::optional<std::string> detail,
                             std::optional<std::chrono::nanoseconds> toOutput,
                             std::chrono::nanoseconds toAnswer) const {
        return CommandAnswered{origin->connection,
                               origin->displayName,
                               command.id,
                               command.payload,
                               status,
                               std::move(detail),
                               toOutput,
                               toAnswer};
    }

    // Declared before the stream, so the clock exists when the stream is built with its function
    // and is destroyed after the stream.
    SteppingClock clock;
    std::shared_ptr<BridgeEventStream> stream =
        std::make_shared<BridgeEventStream>(main, clock.function());
    std::shared_ptr<testing::FaultInjectingFileSystem> fileSystem =
        std::make_shared<testing::FaultInjectingFileSystem>();
    std::shared_ptr<const CommandOrigin> origin =
        std::make_shared<const CommandOrigin>(CommandOrigin{Uuid::random(), "Stage Left"});
    std::shared_ptr<BridgeCommandRoad> road;
    std::vector<BridgeEvent> events;
};

// One command takes three readings: arrival at 1, output at 2 and answer at 3. That gives toOutput
// 2 − 1 = 1 ms and toAnswer 3 − 1 = 2 ms, and the event is stamped at arrival.
TEST_F(RoadEventsTest, EachAnswerIsToldWithItsArrivalItsIPadAndItsTimes) {
    watch();
    const auto note = midiCommand({0x90, 60, 100});
    carry({note});
    // Arrival at the first reading, the output at the second, the answer at the third.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0],
              at(1, answered(note, TessaroBridgeAckStatus::accepted, std::nullopt, 1ms, 2ms)));

    // A batch of three: all arrive before the batch runs; the answer is read once.
    events.clear();
    // Starting again from reading 1, the three arrivals take readings 1 to 3.
    clock.readings = 0;
    const auto osc = oscCommand("/cue/12/go");
    const auto other = midiCommand({0x80, 60, 0});
    carry({osc, note, other});
    ASSERT_EQ(events.size(), 3u);
    // The OSC command's output is at reading 4, the repeated note has none, the second MIDI
    // command's output is at reading 5, and the single answer is at reading 6. Hence toOutput 4 −
    // 1 = 3 ms, 5 − 3 = 2 ms and none, and toAnswer 6 − 1 = 5 ms, 6 − 2 = 4 ms and 6 − 3 = 3 ms.
    EXPECT_EQ(events[0],
              at(1, answered(osc, TessaroBridgeAckStatus::accepted, std::nullopt, 3ms, 5ms)));
    // Reuses the first note's id, so the ledger already holds it and it is answered as a duplicate
    // with no output.
    EXPECT_EQ(events[1],
              at(2, answered(note, TessaroBridgeAckStatus::duplicate,
                             std::string(BridgeCommandRoad::duplicateDetail), std::nullopt, 4ms)));
    EXPECT_EQ(events[2],
              at(3, answered(other, TessaroBridgeAckStatus::accepted, std::nullopt, 2ms, 3ms)));
}

TEST_F(RoadEventsTest, RefusalsAreToldWithTheirDetailAndAnOutputOnlyWhenOneWentOut) {
    watch();
    preferences->setOSCForwardingEnabled(false);
    const auto disabled = oscCommand("/cue/1/go");
    carry({disabled});
    ASSERT_EQ(events.size(), 1u);
    // Refused before any output: reading 1 is the arrival and reading 2 the answer, so toOutput is
    // empty and toAnswer is 1 ms.
    EXPECT_EQ(events[0], at(1, answered(disabled, TessaroBridgeAckStatus::rejected,
                                        "OSC forwarding is disabled.", std::nullopt, 1ms)));

    // Played, then its outcome could not be saved: refused, yet it went out.
    events.clear();
    clock.readings = 0;
    // The batch's third save, the ledger file's with the outcomes.
    fileSystem->failAt(testing::FaultInjectingFileSystem::Step::rename, 3);
    const auto played = midiCommand();
    carry({played});
    ASSERT_EQ(events.size(), 1u);
    const auto& command = std::get<CommandAnswered>(events[0].what);
    EXPECT_EQ(command.status, TessaroBridgeAckStatus::rejected);
    // The output was read at reading 2, so toOutput is 1 ms even though the answer is a refusal,
    // and the packet is in the record.
    EXPECT_EQ(command.toOutput, std::optional(std::chrono::nanoseconds(1ms)));
    EXPECT_EQ(midi->packets.size(), 1u);
}

TEST_F(RoadEventsTest, WhileNobodyWatchesNothingOfItIsMadeNorTheClockRead) {
    carry({midiCommand(), oscCommand("/cue/1/go"), midiCommand()});
    // With no subscriber, carrying three commands reads the clock zero times.
    EXPECT_EQ(clock.readings, 0);

    // Commands from the coordinator's own road have no iPad.
    watch();
    const auto alone = midiCommand({0x90, 61, 1});
    // Carried straight on the road rather than through submitFrom, so the event has neither
    // connection nor iPad name.
    road->carry(std::span(&alone, 1));
    main.runDue();
    ASSERT_EQ(events.size(), 1u);
    const auto& command = std::get<CommandAnswered>(events[0].what);
    EXPECT_EQ(command.connection, std::nullopt);
    EXPECT_EQ(command.iPad, std::nullopt);
}

// The coordinator's own events: its server's connections and the listener, its
// MIDI output; what the iPads send goes the road above.
class CoordinatorEventsTest : public testing::CoordinatorFixture {
protected:
    std::shared_ptr<BridgeCoordinator> startWatched() {
        // Must be set before parts() runs, since parts() calls makeMIDISystem; the fake's state
        // stays shared with the test through midiState.
        makeMIDISystem = [state = midiState] {
            return std::make_unique<test::FakeMIDISystem>(state);
        };
        auto coordinator = BridgeCoordinator::create(preferences, parts());
        // Subscribed before start, so the listener's starting state is caught. It is then cleared
        // so each test sees only its own events.
        coordinator->events()->subscribe(
            [this](const BridgeEvent& event) { events.push_back(event.what); });
        coordinator->start();
        main.runDue();
        EXPECT_EQ(events,
                  (std::vector<BridgeEvent::What>{ListenerChanged{BridgeServerState::starting()}}));
        events.clear();
        return coordinator;
    }

    std::shared_ptr<test::FakeMIDIState> midiState = std::make_shared<test::FakeMIDIState>();
    std::vector<BridgeEvent::What> events;
};

TEST_F(CoordinatorEventsTest, AnIPadsVisitAndTheListenerAreTold) {
    auto coordinator = startWatched();
    // The listener the fake transport made when the server started; its bound port and reports are
    // driven by hand here.
    auto listener = transport->listeners.at(0);
    listener->boundPort = 40123;
    listener->report(TcpListener::State::ready);
    main.runDue();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], BridgeEvent::What(ListenerChanged{BridgeServerState::ready(40123)}));

    events.clear();
    auto connection = listener->connect();
    connection->report(TcpConnection::State::ready);
    main.runDue();
    const auto commandID = Uuid::random();
    ASSERT_TRUE(connection->deliver(
        testing::framesOf({testing::tessaroHelloJson("left", R"(["midi","osc"])"),
                           R"({"type":"command","body":{"id":")" + commandID.text() +
                               R"(","payload":{"type":"midi","bytes":[144,60,100]}}})"})));
    main.runDue();
    // Delivering nothing with the end flag closes the connection, which yields the disconnect
    // event.
    connection->deliver({}, true);
    main.runDue();

    ASSERT_EQ(events.size(), 4u);
    const auto& connected = std::get<IPadConnected>(events[0]);
    // The test expects an empty address from the fake connection.
    EXPECT_EQ(connected.address, "");
    EXPECT_EQ(events[1], BridgeEvent::What(IPadSaidHello{connected.connection, "iPad left"}));
    const auto& command = std::get<CommandAnswered>(events[2]);
    EXPECT_EQ(command.connection, connected.connection);
    EXPECT_EQ(command.iPad, "iPad left");
    EXPECT_EQ(command.id, commandID);
    EXPECT_EQ(command.status, TessaroBridgeAckStatus::accepted);
    EXPECT_TRUE(command.toOutput.has_value());
    EXPECT_EQ(events[3], BridgeEvent::What(IPadDisconnected{connected.connection, "iPad left"}));
}

TEST_F(CoordinatorEventsTest, TheMIDIOutputsLossAndReturnAreTold) {
    auto coordinator = startWatched();
    // The loss handler is called by hand so the coordinator learns of the loss at once.
    midiState->loseEveryClient(-3004, -17);
    midiState->lossHandler();
    // The first second passes before client creation is set back to 0, and the change after that
    // second restores the connection. Exactly two changes are told: lost with its status, then
    // connected with 0.
    main.advance(1000ms);
    midiState->createClientStatus = 0;
    main.advance(1000ms);
    EXPECT_EQ(events, (std::vector<BridgeEvent::What>{
                          MIDIOutputChanged{MIDIConnectionState::lost, -3004},
                          MIDIOutputChanged{MIDIConnectionState::connected, 0}}));
}

// No subscriber is made here, unlike startWatched.
TEST_F(CoordinatorEventsTest, UnwatchedTheServerAsksNothingOfItsConnections) {
    auto coordinator = BridgeCoordinator::create(preferences, parts());
    coordinator->start();
    main.runDue();
    auto listener = transport->listeners.at(0);
    listener->report(TcpListener::State::ready);
    auto connection = listener->connect();
    connection->report(TcpConnection::State::ready);
    ASSERT_TRUE(
        connection->deliver(testing::framesOf({testing::tessaroHelloJson("left", R"(["midi"])")})));
    main.runDue();
    // The peer address feeds only the connection event, and with nobody watching it is never asked
    // for.
    EXPECT_EQ(connection->peerAddressAsked, 0);
}

} // namespace
} // namespace varnello
