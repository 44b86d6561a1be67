/*
 * Drives one BridgeClientSession over a fake TCP connection and a queue that runs only when a test
 * calls it, and checks what the session sends, which commands it hands out for execution, which
 * agent responses it passes on, and when it closes or finishes. Most tests call startReady from
 * the fixture, deliver framed bytes on the connection, then run the queue so the session's
 * scheduled work happens. answers() decodes what was sent after the bridge hello. Several tests
 * turn off automatic send completion or hold command answers, so that flow control can be stepped
 * through by hand: one send in flight, a cap of maximumCommandsOut commands out, and reading
 * paused while work waits. Half-close, receive and send errors, and cancellation are checked for a
 * single finish and the right cancel count.
 */
#include "server/BridgeClientSession.h"

#include "server/ClientSessionFixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace varnello {
namespace {

using namespace testing::clientsession;
using testing::FakeTcpConnection;
using testing::frameOf;
using testing::framesOf;
using testing::messagesIn;
using testing::uuidOf;

// Nothing is sent or read until the connection reports ready, even after the queue runs. Only then
// does the hello go out, and all of it is sent before the first receive is posted, so a peer never
// sees a reply ahead of the hello.
TEST_F(ClientSessionTest, SendsTheBridgeHelloBeforeReadingAnything) {
    session->start();
    EXPECT_TRUE(connection->started);
    queue.runDue();
    EXPECT_TRUE(connection->sentBytes.empty());
    EXPECT_EQ(connection->receiveCalls, 0U);

    connection->report(TcpConnection::State::ready);
    const auto sent = messagesIn(connection->sentBytes);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0], TessaroBridgeMessage(bridgeHello()));
    const auto* hello = sent[0].bodyIf<TessaroBridgeHello>();
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->role(), TessaroBridgePeerRole::bridge);
    EXPECT_EQ(hello->protocolVersion(), 1);
    EXPECT_EQ(connection->bytesSentBeforeFirstReceive, connection->sentBytes.size());
    // The first receive asks for between 1 and 65540 bytes; the exact bounds are pinned so that
    // any change to the read size shows up here.
    EXPECT_EQ(connection->lastMinimumLength, 1U);
    EXPECT_EQ(connection->lastMaximumLength, 65540U);
}

// The message table: each case is one chunk of frames after the bridge hello.
struct MessageCase {
    const char* name;
    std::vector<std::string> frames;
    // The answers as decoded after the bridge hello, in the order they were sent; an empty list
    // means nothing was sent back.
    std::vector<TessaroBridgeMessage> expectedAnswers;
    // Whether the session must end closed; when false it must still be open after the chunk.
    bool closes;
    // How many commands reached the command intake. This is fewer than were sent when some were
    // rejected before the hello or came after a violation.
    std::size_t commandsExecuted;
    // How many agent responses the session passed on to its owner.
    std::size_t agentResponsesPassedOn;
};

// Runs the ClientSessionTest fixture once per MessageCase, with the case as the test parameter.
class ClientSessionMessageTable : public ClientSessionTest,
                                  public ::testing::WithParamInterface<MessageCase> {};

// All frames of a case arrive in one delivery and the queue runs once, so the expectations cover
// what a single read leads to, including messages after a violation that must not be handled.
TEST_P(ClientSessionMessageTable, AnswersAndClosesAsTheTableSays) {
    const auto& given = GetParam();
    startReady();
    connection->deliver(framesOf(given.frames));
    queue.runDue();

    EXPECT_EQ(answers(), given.expectedAnswers);
    EXPECT_EQ(commands.size(), given.commandsExecuted);
    EXPECT_EQ(agentResponses.size(), given.agentResponsesPassedOn);
    if (given.closes) {
        EXPECT_TRUE(isClosed());
    } else {
        EXPECT_TRUE(isOpen());
    }
}

// A command before the hello gets a rejection and leaves the session open. Every other violation
// closes it with no answer: a hello with the bridge role, a second hello, protocol version 2, an
// acknowledgement or agent request from the peer, agent traffic before the hello, undecodable
// JSON, or an unknown type. In NothingAfterAViolationIsHandled, commandA is accepted, then the
// second hello closes the session, so commandB is neither executed nor answered.
const std::vector<MessageCase> messageCases{
    {"HelloIsAcceptedSilently", {helloJson}, {}, false, 0, 0},
    {"CommandBeforeHelloIsRejectedAndKeepsTheSession",
     {testing::oscCommandJson(commandA)},
     {rejectedBeforeHello(commandA)},
     false,
     0,
     0},
    {"CommandAfterLateHelloIsExecuted",
     {testing::oscCommandJson(commandA), helloJson, testing::oscCommandJson(commandA)},
     {rejectedBeforeHello(commandA), acceptedFor(commandA)},
     false,
     1,
     0},
    {"TwoCommandsInOneSegmentAreAnsweredInOrder",
     {helloJson, testing::oscCommandJson(commandA), testing::oscCommandJson(commandB)},
     {acceptedFor(commandA), acceptedFor(commandB)},
     false,
     2,
     0},
    {"HelloWithBridgeRoleCloses", {bridgeRoleHelloJson}, {}, true, 0, 0},
    {"SecondHelloCloses", {helloJson, helloJson}, {}, true, 0, 0},
    {"HelloWithProtocolVersion2Closes", {version2HelloJson}, {}, true, 0, 0},
    {"AcknowledgementCloses", {helloJson, acknowledgementJson}, {}, true, 0, 0},
    {"AgentRequestCloses", {helloJson, agentRequestJson}, {}, true, 0, 0},
    {"AgentRequestBeforeHelloCloses", {agentRequestJson}, {}, true, 0, 0},
    {"AgentResponseBeforeHelloCloses", {agentResponseJson}, {}, true, 0, 0},
    {"AgentResponseAfterHelloIsPassedOn", {helloJson, agentResponseJson}, {}, false, 0, 1},
    {"NothingAfterAViolationIsHandled",
     {helloJson, testing::oscCommandJson(commandA), helloJson, testing::oscCommandJson(commandB)},
     {acceptedFor(commandA)},
     true,
     1,
     0},
    {"UndecodableJsonCloses", {"not json"}, {}, true, 0, 0},
    {"UnknownMessageTypeCloses",
     {helloJson, R"({"type":"Hello","body":{}})", testing::oscCommandJson(commandA)},
     {},
     true,
     0,
     0},
};

// Each case's name becomes its test name, so every name must be a unique, valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Messages, ClientSessionMessageTable, ::testing::ValuesIn(messageCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// After a hello the session keeps the peer ID and capabilities for later queries, and the agent
// response reaches the owner with its request ID, status, payload and message exactly as decoded.
TEST_F(ClientSessionTest, RecordsTheAcceptedHelloAndPassesAgentResponsesUnchanged) {
    startReady();
    connection->deliver(framesOf({helloJson, agentResponseJson}));
    queue.runDue();
    ASSERT_TRUE(session->tessaroHello().has_value());
    EXPECT_EQ(session->tessaroHello()->peerID(), "ipad-1");
    EXPECT_TRUE(
        session->tessaroHello()->capabilities().contains(TessaroBridgeCapability::agentAPI));
    ASSERT_EQ(agentResponses.size(), 1U);
    EXPECT_EQ(agentResponses[0], (TessaroBridgeAgentResponse{
                                     uuidOf(requestA), TessaroBridgeAgentResponseStatus::accepted,
                                     std::vector<std::uint8_t>{1, 2, 3}, "done"}));
}

// A four-byte prefix of zeros announces an empty frame, which the session closes on without
// sending an answer.
TEST_F(ClientSessionTest, ZeroLengthFrameClosesWithoutAnswer) {
    startReady();
    connection->deliver({0, 0, 0, 0});
    queue.runDue();
    EXPECT_TRUE(isClosed());
    EXPECT_TRUE(answers().empty());
}

// Delivering the frame one byte at a time checks that the session buffers partial frames across
// reads and keeps reading; the command is handed out only once the last byte completes the frame.
TEST_F(ClientSessionTest, FrameSplitIntoSingleBytesIsHandledOnItsLastByte) {
    startReady();
    connection->deliver(frameOf(helloJson));
    queue.runDue();
    const auto frame = frameOf(testing::oscCommandJson(commandA));
    for (std::size_t index = 0; index < frame.size(); ++index) {
        EXPECT_TRUE(commands.empty()) << "before byte " << index;
        ASSERT_TRUE(connection->deliver({frame[index]}));
        queue.runDue();
    }
    // One more run lets an answer scheduled by the last turn go out.
    queue.runDue();
    EXPECT_EQ(commands.size(), 1U);
    EXPECT_EQ(answers(), std::vector<TessaroBridgeMessage>{acceptedFor(commandA)});
    EXPECT_TRUE(isOpen());
}

// With sends completed by hand, the half-close finishes the session at once, yet the connection is
// not cancelled until both the hello and the acknowledgement have been sent. No new receive is
// posted after the end of stream.
TEST_F(ClientSessionTest, HalfCloseFinishesAndStillSendsTheAnswersAlreadyDue) {
    connection->completeSendsAutomatically = false;
    startReady();
    connection->deliver(framesOf({helloJson, testing::oscCommandJson(commandA)}), true);
    queue.runDue();

    EXPECT_EQ(finishedCount, 1);
    EXPECT_EQ(connection->cancelCount, 0) << "the acknowledgement is still waiting";
    EXPECT_FALSE(connection->hasPendingReceive());
    ASSERT_TRUE(connection->completeSend()); // the bridge hello
    ASSERT_TRUE(connection->completeSend()); // the acknowledgement
    EXPECT_EQ(answers(), std::vector<TessaroBridgeMessage>{acceptedFor(commandA)});
    EXPECT_EQ(connection->cancelCount, 1);
}

// The weak pointer stays alive after the test drops its own pointer, so another owner keeps the
// session while its sends are outstanding; it expires only once the last answer is out and the
// connection is cancelled.
TEST_F(ClientSessionTest, HalfClosedSessionOutlivesItsOwnerUntilItsAnswersAreOut) {
    connection->completeSendsAutomatically = false;
    startReady();
    connection->deliver(framesOf({helloJson, testing::oscCommandJson(commandA)}), true);
    queue.runDue();
    std::weak_ptr<BridgeClientSession> weak = session;
    session.reset(); // as the server's registry does on finish
    ASSERT_FALSE(weak.expired());
    ASSERT_TRUE(connection->completeSend()); // the bridge hello
    ASSERT_TRUE(connection->completeSend()); // the acknowledgement, queued until now
    EXPECT_EQ(answers(), std::vector<TessaroBridgeMessage>{acceptedFor(commandA)});
    EXPECT_EQ(connection->cancelCount, 1);
    EXPECT_TRUE(weak.expired());
}

// With nothing queued to send, the half-close finishes and cancels in the same turn.
TEST_F(ClientSessionTest, HalfCloseWithNothingToSendCancelsAtOnce) {
    startReady();
    connection->deliver({}, true);
    queue.runDue();
    EXPECT_EQ(finishedCount, 1);
    EXPECT_EQ(connection->cancelCount, 1);
}

// A receive error followed by a failed state report must still count as one finish, so finishing
// has to hold across both paths.
TEST_F(ClientSessionTest, ReceiveErrorOrConnectionFailureFinishesOnce) {
    startReady();
    connection->deliver({}, false, TransportError(104, "Connection reset by peer"));
    queue.runDue();
    connection->report(TcpConnection::State::failed, TransportError(104, "reset"));
    EXPECT_EQ(finishedCount, 1);
}

// Three messages are due: the hello and two acknowledgements. Only one send is issued at a time,
// and each completion starts the next, so sendCalls rises by one per completeSend and the order is
// kept.
TEST_F(ClientSessionTest, KeepsOneSendInFlightAndSendsTheRestInOrder) {
    connection->completeSendsAutomatically = false;
    startReady();
    connection->deliver(framesOf(
        {helloJson, testing::oscCommandJson(commandA), testing::oscCommandJson(commandB)}));
    queue.runDue();
    EXPECT_EQ(connection->sendCalls, 1U);
    EXPECT_EQ(messagesIn(connection->sentBytes).size(), 1U);
    connection->completeSend();
    EXPECT_EQ(connection->sendCalls, 2U);
    connection->completeSend();
    EXPECT_EQ(connection->sendCalls, 3U);
    connection->completeSend();
    EXPECT_EQ(answers(),
              (std::vector<TessaroBridgeMessage>{acceptedFor(commandA), acceptedFor(commandB)}));
    EXPECT_TRUE(isOpen());
}

// Regression: one message was handled per turn and one command was out at a
// time, so that the second of two commands sent together waited for a whole
// second batch.
TEST_F(ClientSessionTest, CommandsReadTogetherGoOutForExecutionInTheTurnThatReadThem) {
    // holdAnswers keeps the intake's replies in heldAnswers, so commands stay out for execution
    // until a test calls their callbacks.
    holdAnswers = true;
    startReady();
    connection->deliver(framesOf(
        {helloJson, testing::oscCommandJson(commandA), testing::oscCommandJson(commandB)}));
    // This check comes before any queue run, so both commands must be handed out within the
    // delivery itself.
    ASSERT_EQ(commands.size(), 2U) << "both out before the queue runs again";
    EXPECT_EQ(commands[0].id, uuidOf(commandA));
    EXPECT_EQ(commands[1].id, uuidOf(commandB));
    // Two commands out is under maximumCommandsOut, so a receive stays posted.
    EXPECT_TRUE(connection->hasPendingReceive()) << "reading goes on under the bound";
    // Each command of the read still names its iPad, for the cue monitor.
    ASSERT_EQ(intake->origins.size(), 2U);
    for (const auto& origin : intake->origins) {
        ASSERT_NE(origin, nullptr);
        EXPECT_EQ(origin->displayName, "iPad ipad-1");
    }
}

// An agent response read after two commands is held back until both are answered. Answers go out
// in command order even when the second command finishes first, and while the response waits, no
// receive is posted.
TEST_F(ClientSessionTest, AnswersKeepTheOrderOfTheCommandsAndOtherMessagesWaitForThem) {
    holdAnswers = true;
    startReady();
    connection->deliver(framesOf({helloJson, testing::oscCommandJson(commandA),
                                  testing::oscCommandJson(commandB), agentResponseJson}));
    queue.runDue();
    ASSERT_EQ(commands.size(), 2U);
    EXPECT_TRUE(agentResponses.empty()) << "the agent response waits for the commands before it";
    EXPECT_FALSE(connection->hasPendingReceive()) << "nothing more is read while it waits";

    // Answering commandB first sends nothing, because commandA's answer must go out before it.
    heldAnswers.at(1)(acceptedBy(commands[1]));
    queue.runDue();
    EXPECT_TRUE(answers().empty()) << "the second answer waits for the first";
    EXPECT_TRUE(agentResponses.empty());

    heldAnswers.at(0)(acceptedBy(commands[0]));
    queue.runDue();
    EXPECT_EQ(answers(),
              (std::vector<TessaroBridgeMessage>{acceptedFor(commandA), acceptedFor(commandB)}));
    EXPECT_EQ(agentResponses.size(), 1U);
    EXPECT_TRUE(isOpen());
}

// Twenty commands arrive after the hello, but only maximumCommandsOut (sixteen) are handed out;
// the other four stay buffered and no receive is posted. One answer frees a slot, so exactly one
// more goes out, making 17. Answering the next fifteen releases the last three, for 20 in all,
// leaving four out, which is under the cap, so reading resumes.
TEST_F(ClientSessionTest, AtMostSixteenCommandsAreOutAndNothingIsReadBeyondThem) {
    holdAnswers = true;
    startReady();
    std::vector<std::string> frames{helloJson};
    for (int index = 0; index < 20; ++index) {
        frames.push_back(testing::oscCommandJson(Uuid::random().text()));
    }
    connection->deliver(framesOf(frames));
    queue.runDue();
    ASSERT_EQ(commands.size(), BridgeClientSession::maximumCommandsOut);
    EXPECT_FALSE(connection->hasPendingReceive());

    heldAnswers.at(0)(acceptedBy(commands[0]));
    queue.runDue();
    EXPECT_EQ(commands.size(), BridgeClientSession::maximumCommandsOut + 1);
    for (std::size_t index = 1; index < BridgeClientSession::maximumCommandsOut; ++index) {
        heldAnswers.at(index)(acceptedBy(commands[index]));
    }
    queue.runDue();
    EXPECT_EQ(commands.size(), 20U);
    EXPECT_TRUE(connection->hasPendingReceive()) << "four out: reading goes on";
    EXPECT_EQ(answers().size(), BridgeClientSession::maximumCommandsOut);
}

// Before the hello each command is rejected without reaching the intake, so the limit seen here is
// on messages handled per turn. The delivery yields the hello and sixteen rejections, 17 sends;
// the queue run then handles the remaining four, for 21.
TEST_F(ClientSessionTest, ABurstIsHandledSixteenMessagesPerTurn) {
    connection->completeSendsAutomatically = false;
    startReady();
    std::vector<std::string> frames;
    for (int index = 0; index < 20; ++index) {
        frames.push_back(testing::oscCommandJson(Uuid::random().text()));
    }
    connection->deliver(framesOf(frames)); // before the hello: each is rejected at once
    std::size_t sent = 0;
    while (connection->completeSend()) {
        ++sent;
    }
    EXPECT_EQ(sent, 1 + BridgeClientSession::maximumCommandsOut) << "the hello and 16 answers";
    queue.runDue();
    while (connection->completeSend()) {
        ++sent;
    }
    EXPECT_EQ(sent, 21U);
    EXPECT_EQ(answers().size(), 20U);
    EXPECT_TRUE(isOpen());
}

// A command still out for execution keeps a half-closed session from finishing; the finish and the
// cancel come only after its answer is sent.
TEST_F(ClientSessionTest, HalfCloseWaitsForTheCommandOutForExecution) {
    holdAnswers = true;
    startReady();
    connection->deliver(framesOf({helloJson, testing::oscCommandJson(commandA)}), true);
    queue.runDue();
    EXPECT_EQ(finishedCount, 0);
    heldAnswers.at(0)(acceptedBy(commands[0]));
    queue.runDue();
    EXPECT_EQ(answers(), std::vector<TessaroBridgeMessage>{acceptedFor(commandA)});
    EXPECT_EQ(finishedCount, 1);
    EXPECT_EQ(connection->cancelCount, 1);
}

// An answer that arrives from the intake after close sends no bytes, even once the test has
// dropped its pointer, and the finish counted on close stays at one.
TEST_F(ClientSessionTest, AnswerArrivingAfterTheSessionClosedIsDropped) {
    holdAnswers = true;
    startReady();
    connection->deliver(framesOf({helloJson, testing::oscCommandJson(commandA)}));
    queue.runDue();
    session->close();
    const auto sentBefore = connection->sentBytes;
    heldAnswers.at(0)(acceptedBy(commands[0]));
    session.reset();
    queue.runDue();
    EXPECT_EQ(connection->sentBytes, sentBefore);
    EXPECT_EQ(finishedCount, 1);
}

// All thousand commands are handed out because the intake answers them at once, but their
// acknowledgements pile up unsent. The session stops reading until enough sends complete, and
// resumes before all 1000 are out, so reading follows the send backlog and not only the commands
// out.
TEST_F(ClientSessionTest, StopsReadingWhileAnswersPileUpAndResumesOnceTheyGoOut) {
    connection->completeSendsAutomatically = false;
    startReady();
    std::vector<std::string> frames{helloJson};
    for (int index = 0; index < 1000; ++index) {
        frames.push_back(testing::oscCommandJson(Uuid::random().text()));
    }
    connection->deliver(framesOf(frames));
    queue.runDue();
    ASSERT_EQ(commands.size(), 1000U);
    EXPECT_FALSE(connection->hasPendingReceive()) << "a peer that does not read is not read";
    std::size_t sends = 0;
    // The loop stops at the first completion after which a receive is pending, so sends counts how
    // many had to go out before reading resumed.
    while (!connection->hasPendingReceive() && connection->completeSend()) {
        ++sends;
    }
    EXPECT_TRUE(connection->hasPendingReceive());
    EXPECT_GT(sends, 1U);
    EXPECT_LT(sends, 1001U) << "reading resumes before every answer is out";
    EXPECT_TRUE(isOpen());
}

// The first request is in flight (send call 2) and the second waits behind it. The send error
// closes the session and runs both failure actions exactly once. A sendMessage on the closed
// session runs its action at once without another send, so sendCalls stays at the hello plus one.
TEST_F(ClientSessionTest, SendErrorClosesAndRunsEveryFailureActionOnce) {
    connection->completeSendsAutomatically = false;
    startReady();
    connection->completeSend(); // the bridge hello
    std::vector<std::string> failures;
    const TessaroBridgeMessage request{TessaroBridgeAgentRequest{
        uuidOf(requestA), std::nullopt, TessaroBridgeAgentOperation::library, std::nullopt}};
    session->sendMessage(request, [&] { failures.push_back("first"); });
    session->sendMessage(request, [&] { failures.push_back("second"); });
    ASSERT_EQ(failures.size(), 0U);

    connection->completeSend(TransportError(32, "Broken pipe"));
    queue.runDue();
    EXPECT_TRUE(isClosed());
    EXPECT_EQ(failures.size(), 2U);
    EXPECT_EQ(std::count(failures.begin(), failures.end(), "first"), 1);
    EXPECT_EQ(std::count(failures.begin(), failures.end(), "second"), 1);

    session->sendMessage(request, [&] { failures.push_back("after"); });
    EXPECT_EQ(failures.back(), "after");
    EXPECT_EQ(connection->sendCalls, 2U);
}

// sendMessage runs the failure action before the queue runs, so the framing failure is reported
// synchronously; the close follows on the queue.
TEST_F(ClientSessionTest, MessageThatCannotBeFramedClosesAndRunsItsFailureAction) {
    startReady();
    bool failed = false;
    const TessaroBridgeCommand invalid{uuidOf(commandA), TessaroBridgePayload::midi({})};
    session->sendMessage(invalid, [&] { failed = true; });
    EXPECT_TRUE(failed);
    queue.runDue();
    EXPECT_TRUE(isClosed());
}

// A cancelled state report finishes the session, and a later close must not count a second finish.
TEST_F(ClientSessionTest, CancelledConnectionFinishesTheSession) {
    startReady();
    connection->report(TcpConnection::State::cancelled);
    EXPECT_EQ(finishedCount, 1);
    session->close();
    EXPECT_EQ(finishedCount, 1);
}

} // namespace
} // namespace varnello
