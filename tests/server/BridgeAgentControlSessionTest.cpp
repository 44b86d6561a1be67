/*
 * Drives a BridgeAgentControlSession over a fake TCP connection and a manually stepped executor.
 * The tests check that it reads one agent request, hands it to a handler, sends back that one
 * response and then closes. The fixture's handler only records each request and its completion, so
 * each test chooses when, or whether, the answer arrives. Protocol violations, peer half-closes,
 * send errors and silence must each end the session once, with a single cancel and a single
 * onFinished call. Closing after a sent answer waits for the queue, so several tests run
 * queue.runDue before checking the cancel count.
 */
#include "server/BridgeAgentControlSession.h"

#include "server/FakeTcpTransport.h"
#include "server/WireHelpers.h"
#include "support/ManualExecutor.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnello {
namespace {

using testing::FakeTcpConnection;
using testing::frameOf;
using testing::framesOf;
using testing::messagesIn;
using testing::uuidOf;

const std::string requestID = "4D3C2B1A-9F8E-4D7C-8B6A-5F4E3D2C1B0A";
const std::string requestJson = testing::agentRequestJson(requestID, "library", "ipad-1");

// Each test starts with the session started and its connection reported ready, so a first receive
// is already posted when the test body runs.
class ControlSessionTest : public ::testing::Test {
protected:
    ControlSessionTest() {
        connection = std::make_shared<FakeTcpConnection>(queue);
        session = std::make_shared<BridgeAgentControlSession>(
            queue, Uuid::random(), connection,
            [this](const TessaroBridgeAgentRequest& request,
                   BridgeAgentControlSession::ResponseCompletion completion) {
                // Recording instead of answering keeps the request pending; a test later calls
                // completions[i] to supply the answer, or leaves it unanswered.
                requests.push_back(request);
                completions.push_back(std::move(completion));
            });
        session->onFinished = [this](const Uuid&) { ++finishedCount; };
        session->start();
        // Reporting ready after start is what makes the session post its first receive, whose
        // length limits the first test checks.
        connection->report(TcpConnection::State::ready);
    }

    // The response carries the request's ID and a non-empty payload, so sent bytes can be compared
    // message by message through messagesIn.
    TessaroBridgeAgentResponse answer() const {
        return {uuidOf(requestID), TessaroBridgeAgentResponseStatus::accepted,
                std::vector<std::uint8_t>{1, 2, 3}, "ok"};
    }

    ManualExecutor queue;
    std::shared_ptr<FakeTcpConnection> connection;
    std::shared_ptr<BridgeAgentControlSession> session;
    std::vector<TessaroBridgeAgentRequest> requests;
    std::vector<BridgeAgentControlSession::ResponseCompletion> completions;
    // Counts onFinished calls; every ending path here expects exactly one.
    int finishedCount = 0;
};

TEST_F(ControlSessionTest, ReadsOneRequestThenSendsItsResponseAndCloses) {
    // Each read asks for at least one byte, up to 65540, so a frame may arrive in pieces, as the
    // split-read test checks.
    EXPECT_EQ(connection->lastMinimumLength, 1U);
    EXPECT_EQ(connection->lastMaximumLength, 65540U);
    connection->deliver(frameOf(requestJson));
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0],
              (TessaroBridgeAgentRequest{uuidOf(requestID), "ipad-1",
                                         TessaroBridgeAgentOperation::library, std::nullopt}));
    // Reading stops once a request is handed over, so no further bytes from the peer are taken
    // while the answer is pending.
    EXPECT_FALSE(connection->hasPendingReceive()) << "no reads while the answer is pending";
    EXPECT_TRUE(connection->sentBytes.empty());

    // With sends completing automatically, the response is written within this call, but the
    // cancel waits for the next queue run.
    completions[0](answer());
    EXPECT_EQ(messagesIn(connection->sentBytes),
              std::vector<TessaroBridgeMessage>{TessaroBridgeMessage(answer())});
    EXPECT_EQ(connection->cancelCount, 0);
    queue.runDue();
    EXPECT_EQ(connection->cancelCount, 1);
    EXPECT_EQ(finishedCount, 1);
}

// A failed send still ends the session, and here the cancel and onFinished happen within
// completeSend, with no queue run.
TEST_F(ControlSessionTest, ClosesAfterASendErrorToo) {
    connection->completeSendsAutomatically = false;
    connection->deliver(frameOf(requestJson));
    completions[0](answer());
    connection->completeSend(TransportError(32, "Broken pipe"));
    EXPECT_EQ(connection->cancelCount, 1);
    EXPECT_EQ(finishedCount, 1);
}

struct ViolationCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // How many requests reach the handler before the violation is noticed; only SecondRequest has
    // one, since its first frame is valid.
    std::size_t requestsHandled;
};

class ControlSessionViolations : public ControlSessionTest,
                                 public ::testing::WithParamInterface<ViolationCase> {};

// Every violation closes the connection without writing a byte, even when a request that reached
// the handler is answered afterwards.
TEST_P(ControlSessionViolations, CloseWithoutAResponse) {
    connection->deliver(GetParam().bytes);
    queue.runDue();
    EXPECT_EQ(requests.size(), GetParam().requestsHandled);
    EXPECT_EQ(connection->cancelCount, 1);
    EXPECT_EQ(finishedCount, 1);
    for (auto& completion : completions) {
        completion(answer()); // dropped: the session has finished
    }
    queue.runDue();
    EXPECT_TRUE(connection->sentBytes.empty());
}

// The parameter name becomes the test's suffix; the two four-byte cases are raw framing inputs
// rather than framed JSON.
INSTANTIATE_TEST_SUITE_P(
    Messages, ControlSessionViolations,
    ::testing::Values(
        ViolationCase{"HelloFirst",
                      framesOf({testing::tessaroHelloJson("ipad-1", R"(["midi"])"), requestJson}),
                      0},
        ViolationCase{"CommandFirst",
                      frameOf(testing::oscCommandJson("8E6F2C1A-5B3D-4E7F-9A0B-1C2D3E4F5A6B")), 0},
        ViolationCase{"SecondRequest", framesOf({requestJson, requestJson}), 1},
        ViolationCase{"MalformedFrame", {0, 0, 0, 0}, 0},
        ViolationCase{"OversizedFrame", {0, 1, 0, 1}, 0}, ViolationCase{"NotJson", frameOf("{"), 0},
        ViolationCase{"EmptyTargetPeerID",
                      frameOf(R"({"type":"agentRequest","body":{"requestID":")" + requestID +
                              R"(","targetPeerID":"","operation":"library"}})"),
                      0}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(ControlSessionTest, RequestSplitOverManyReadsIsHandledWhenComplete) {
    const auto frame = frameOf(requestJson);
    for (const auto byte : frame) {
        EXPECT_TRUE(requests.empty());
        // deliver returns whether a receive was pending, so this shows the session keeps reading,
        // one byte at a time, until the frame is whole.
        ASSERT_TRUE(connection->deliver({byte}));
    }
    EXPECT_EQ(requests.size(), 1U);
}

TEST_F(ControlSessionTest, PeerClosingWhileItsRequestIsPendingEndsTheSessionAndDropsTheAnswer) {
    // The true flag marks the peer's side as finished; with a request still pending, the session
    // ends at once, before any queue run.
    connection->deliver(frameOf(requestJson), true);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(finishedCount, 1);
    EXPECT_EQ(connection->cancelCount, 1);
    completions[0](answer());
    queue.runDue();
    EXPECT_TRUE(connection->sentBytes.empty());
}

TEST_F(ControlSessionTest, AnswerGivenAtOnceStillGoesOutWhenThePeerClosedItsSide) {
    // Replaces the fixture's session with one whose handler answers synchronously, inside the
    // delivery.
    connection = std::make_shared<FakeTcpConnection>(queue);
    session = std::make_shared<BridgeAgentControlSession>(
        queue, Uuid::random(), connection,
        [this](const TessaroBridgeAgentRequest&,
               BridgeAgentControlSession::ResponseCompletion completion) { completion(answer()); });
    session->onFinished = [this](const Uuid&) { ++finishedCount; };
    session->start();
    connection->report(TcpConnection::State::ready);
    // The answer is produced before the end of stream is acted on, so it is still sent, and the
    // close follows on the next queue run.
    connection->deliver(frameOf(requestJson), true);
    EXPECT_EQ(messagesIn(connection->sentBytes),
              std::vector<TessaroBridgeMessage>{TessaroBridgeMessage(answer())});
    queue.runDue();
    EXPECT_EQ(connection->cancelCount, 1);
    EXPECT_EQ(finishedCount, 1);
}

TEST_F(ControlSessionTest, PeerClosingBeforeAnyRequestFinishes) {
    // An empty delivery with the end flag is a peer closing without sending anything.
    connection->deliver({}, true);
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(finishedCount, 1);
}

// Regression: the request's 30-second time-out (and the response's) outlived
// the connection, holding the session's memory, for every agent served sooner.
struct EndingCase {
    const char* name;
    enum class Ending { answered, peerClosed, protocolViolation } ending;
};

class ControlSessionEndings : public ControlSessionTest,
                              public ::testing::WithParamInterface<EndingCase> {};

// A pendingCount of zero after runDue shows that each ending removed its time-outs instead of only
// closing the connection.
TEST_P(ControlSessionEndings, LeaveNoTimerBehind) {
    switch (GetParam().ending) {
    case EndingCase::Ending::answered:
        connection->deliver(frameOf(requestJson));
        completions.at(0)(answer());
        break;
    case EndingCase::Ending::peerClosed:
        connection->deliver({}, true);
        break;
    case EndingCase::Ending::protocolViolation:
        connection->deliver(frameOf(testing::tessaroHelloJson("ipad-1", R"(["midi"])")));
        break;
    }
    queue.runDue();
    EXPECT_EQ(finishedCount, 1);
    EXPECT_EQ(queue.pendingCount(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Endings, ControlSessionEndings,
                         ::testing::Values(EndingCase{"Answered", EndingCase::Ending::answered},
                                           EndingCase{"PeerClosed", EndingCase::Ending::peerClosed},
                                           EndingCase{"ProtocolViolation",
                                                      EndingCase::Ending::protocolViolation}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

using namespace std::chrono_literals;

// The stage a control session is left in, and when it is closed for it.
struct SilenceCase {
    const char* name;
    bool sendsRequest;
    bool isAnswered;
    std::chrono::milliseconds openUntil;
    // Elapsed time by which the session must be closed; nullopt means it only has to be still open
    // at openUntil.
    std::optional<std::chrono::milliseconds> closedAt;
};

class ControlSessionSilence : public ControlSessionTest,
                              public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(ControlSessionSilence, ClosesOnlyWhereTheAgentKeepsItWaiting) {
    const auto& given = GetParam();
    connection->completeSendsAutomatically = false; // the agent takes no bytes
    if (given.sendsRequest) {
        connection->deliver(frameOf(requestJson));
        ASSERT_EQ(completions.size(), 1U);
    }
    if (given.isAnswered) {
        completions[0](answer());
    }
    // Advancing to 29999ms must leave the session open and the remaining 1ms must close it, so the
    // time-out fires exactly 30 seconds after the test starts.
    queue.advance(given.openUntil);
    EXPECT_EQ(connection->cancelCount, 0);
    EXPECT_EQ(finishedCount, 0);
    if (given.closedAt) {
        queue.advance(*given.closedAt - given.openUntil);
        EXPECT_EQ(connection->cancelCount, 1);
        EXPECT_EQ(finishedCount, 1);
    }
}

// Because sends never complete here, an answered case's response never leaves and is given up at
// 30 seconds, while a request still awaiting its answer must remain open at 120 seconds.
INSTANTIATE_TEST_SUITE_P(
    Stages, ControlSessionSilence,
    ::testing::Values(
        SilenceCase{"NoRequestIsClosedAfterThirtySeconds", false, false, 29999ms, 30s},
        // The router answers it within 10 seconds; the session waits for that.
        SilenceCase{"RequestAwaitingItsAnswerStays", true, false, 120s, std::nullopt},
        SilenceCase{"ResponseNotTakenIsGivenUpAfterThirtySeconds", true, true, 29999ms, 30s}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
} // namespace varnello
