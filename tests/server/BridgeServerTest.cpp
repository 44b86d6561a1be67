/*
 * Drives BridgeServer through fake TCP listeners and connections, a hand-run transport queue, a
 * main-thread queue and a fake DNS registrar, then checks the reported state and client count
 * after each step. Each test builds the server through the fixture and starts it. `queue.runDue()`
 * then delivers transport callbacks, and `main.runDue()` runs main-thread work such as publishing
 * or withdrawing the advertisement. Listener reports map onto BridgeServerState, and a fixed iPad
 * port held by another program is retried on a two-second timer. iPad and agent connections
 * exchange framed messages, and the bytes each fake sent are decoded back with messagesIn.
 */
#include "server/BridgeServer.h"

#include "protocol/TessaroBridgeAgentDevice.h"
#include "server/BonjourAdvertisement.h"
#include "server/ServerFixture.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnello {
namespace {

using namespace testing::servertest;
using testing::FakeDnsServiceRegistrar;
using testing::FakeTcpConnection;
using testing::FakeTcpListener;
using testing::frameOf;
using testing::messagesIn;
using testing::uuidOf;

// The iPad listener is always created first (index 0, keepalive of 30 s, 10 s and 3) and the agent
// listener second, bound to loopback port 54884. Start only posts the listeners' start calls, so
// neither is started until the queue runs.
TEST_F(ServerTest, StartCreatesBothListenersAndStartsThemOnTheQueue) {
    makeServer();
    server->start();
    ASSERT_EQ(transport.parameters.size(), 2U);
    EXPECT_EQ(
        transport.parameters[0],
        (TcpListenerParameters{TcpKeepalive{std::chrono::seconds(30), std::chrono::seconds(10), 3},
                               true, std::nullopt}));
    EXPECT_EQ(transport.parameters[1],
              (TcpListenerParameters{std::nullopt, true, TcpEndpoint{"127.0.0.1", 54884}}));
    EXPECT_EQ(reports, (std::vector<Report>{{BridgeServerState::starting(), 0}}));
    EXPECT_FALSE(iPadListener().started);
    EXPECT_FALSE(agentListener().started);
    queue.runDue();
    EXPECT_TRUE(iPadListener().started);
    EXPECT_TRUE(agentListener().started);

    // A repeated start is ignored: it creates no further listeners and adds no second starting
    // report.
    server->start();
    EXPECT_EQ(transport.parameters.size(), 2U) << "a second start does nothing";
    EXPECT_EQ(reports.size(), 1U);
}

// A fixed port fills the extra last field of the iPad listener's parameters, while the agent
// listener keeps exactly the loopback endpoint it gets without one.
TEST_F(ServerTest, AFixedIPadPortGoesToTheIPadListenerOnly) {
    makeServer();
    server->start(61885);
    ASSERT_EQ(transport.parameters.size(), 2U);
    EXPECT_EQ(
        transport.parameters[0],
        (TcpListenerParameters{TcpKeepalive{std::chrono::seconds(30), std::chrono::seconds(10), 3},
                               true, std::nullopt, 61885}));
    EXPECT_EQ(transport.parameters[1],
              (TcpListenerParameters{std::nullopt, true, TcpEndpoint{"127.0.0.1", 54884}}));
}

// The creation that fails: 0 for the iPad listener, 1 for the agent's.
class ListenerCreationFailure : public ServerTest,
                                public ::testing::WithParamInterface<std::size_t> {};

// With failingCreation 0, the first makeListener records its parameters and throws, leaving one
// parameter set; with 1, the iPad listener is made and the agent's throws, leaving two. Either way
// start rethrows, the queue then starts nothing, and no state is ever reported.
TEST_P(ListenerCreationFailure, FailsStartAndStartsNothing) {
    transport.failingCreation = GetParam();
    makeServer();
    EXPECT_THROW(server->start(), TransportError);
    queue.runDue();
    EXPECT_EQ(transport.parameters.size(), GetParam() + 1);
    for (const auto& listener : transport.listeners) {
        EXPECT_FALSE(listener->started);
    }
    EXPECT_TRUE(reports.empty());
}

INSTANTIATE_TEST_SUITE_P(Creations, ListenerCreationFailure, ::testing::Values(0U, 1U));

// One row of the listener-state table: the state and error the iPad listener reports, the server
// state then expected, whether the advertisement is withdrawn, and how often the server itself
// cancels that listener.
struct ListenerStateCase {
    const char* name;
    TcpListener::State state;
    std::optional<TransportError> error;
    BridgeServerState expected;
    bool withdrawn;
    int listenerCancels;
};

class ListenerStateTable : public ServerTest,
                           public ::testing::WithParamInterface<ListenerStateCase> {};

// Each case starts from a published, ready listener.
TEST_P(ListenerStateTable, MapsTheReportOntoTheServerState) {
    const auto& given = GetParam();
    startReady();
    ASSERT_EQ(dns->calls, std::vector<std::string>{"publish"});
    // The report goes straight into the server's handler. Running both queues afterwards lets
    // follow-up work finish before the checks: the posted cancellation on the transport queue and
    // the withdrawal on the main queue.
    iPadListener().report(given.state, given.error);
    queue.runDue();
    main.runDue();
    EXPECT_EQ(reports.back(), Report(given.expected, 0));
    EXPECT_EQ(dns->withdrawals, given.withdrawn ? 1 : 0);
    EXPECT_EQ(iPadListener().cancelCount, given.listenerCancels);
}

// The lambda names each case after its name field. Only failed makes the server cancel the
// listener. Failed and cancelled both withdraw the advertisement; setup and waiting keep it.
INSTANTIATE_TEST_SUITE_P(
    States, ListenerStateTable,
    ::testing::Values(ListenerStateCase{"Setup", TcpListener::State::setup, std::nullopt,
                                        BridgeServerState::starting(), false, 0},
                      ListenerStateCase{"Waiting", TcpListener::State::waiting,
                                        TransportError(100, "Network is down"),
                                        BridgeServerState::waiting("Network is down"), false, 0},
                      // Regression: the cancellation that follows a failure turned the
                      // state into stopped and hid the error from the user.
                      ListenerStateCase{"FailedStaysFailed", TcpListener::State::failed,
                                        TransportError(98, "Address already in use"),
                                        BridgeServerState::failed("Address already in use"), true,
                                        1},
                      ListenerStateCase{"Cancelled", TcpListener::State::cancelled, std::nullopt,
                                        BridgeServerState::stopped(), true, 0}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// EADDRINUSE on a fixed port becomes waiting, not failed. The server cancels the listener and,
// 2000 ms later, makes a new one with the same port and starts it.
TEST_F(ServerTest, ATakenFixedPortIsTriedAgainEveryTwoSecondsUntilItIsFree) {
    makeServer();
    server->start(61885);
    queue.runDue();
    const TransportError taken(EADDRINUSE, "Address already in use");
    const auto waiting = BridgeServerState::waiting(
        "Address already in use: TCP 61885 is held by another program; trying again every 2 "
        "seconds");
    iPadListener().report(TcpListener::State::failed, taken);
    queue.runDue();
    EXPECT_EQ(reports.back(), Report(waiting, 0));
    EXPECT_EQ(iPadListener().cancelCount, 1);
    EXPECT_EQ(transport.listeners.size(), 2U);

    // Still taken at the first retry: the same state, reported once.
    queue.advance(std::chrono::milliseconds(1999));
    // At 1999 ms no retry has happened; the next millisecond reaches the 2000 ms timer and creates
    // the third listener.
    EXPECT_EQ(transport.listeners.size(), 2U);
    queue.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(transport.listeners.size(), 3U);
    EXPECT_EQ(transport.parameters[2].localPort, 61885);
    EXPECT_TRUE(transport.listeners[2]->started);
    const auto reportsBefore = reports.size();
    // The retry fails the same way, which gives the same waiting state, so the server reports
    // nothing new.
    transport.listeners[2]->report(TcpListener::State::failed, taken);
    queue.runDue();
    EXPECT_EQ(reports.size(), reportsBefore);

    // Free at the next: served on that very port and advertised.
    queue.advance(std::chrono::seconds(2));
    ASSERT_EQ(transport.listeners.size(), 4U);
    // boundPort must be set before ready, because the server reads the port from port() when it
    // reports ready and when it publishes.
    transport.listeners[3]->boundPort = 61885;
    transport.listeners[3]->report(TcpListener::State::ready);
    main.runDue();
    EXPECT_EQ(reports.back(), Report(BridgeServerState::ready(61885), 0));
    EXPECT_EQ(dns->published.size(), 1U);
    auto iPad = transport.listeners[3]->connect();
    queue.runDue();
    EXPECT_EQ(server->clientCount(), 1);
}

// Stopping while waiting drops the pending retry: 10 s later only the original two listeners exist
// and the state is stopped.
TEST_F(ServerTest, NoRetryAfterAStopOrForOtherFailures) {
    makeServer();
    server->start(61885);
    queue.runDue();
    iPadListener().report(TcpListener::State::failed,
                          TransportError(EADDRINUSE, "Address already in use"));
    server->stop();
    queue.advance(std::chrono::seconds(10));
    EXPECT_EQ(transport.listeners.size(), 2U);
    EXPECT_EQ(reports.back(), Report(BridgeServerState::stopped(), 0));

    // A port the bridge may not bind is not waited for.
    reports.clear();
    // The second server's listeners are appended to the same fake transport, so its iPad listener
    // is index 2 and any retry would show up as a fifth listener.
    makeServer();
    server->start(80);
    queue.runDue();
    // EACCES is not retried: the state becomes failed with the bare error text and the listener
    // count stays at 4.
    transport.listeners.at(2)->report(TcpListener::State::failed,
                                      TransportError(EACCES, "Permission denied"));
    queue.advance(std::chrono::seconds(10));
    EXPECT_EQ(transport.listeners.size(), 4U);
    EXPECT_EQ(reports.back(), Report(BridgeServerState::failed("Permission denied"), 0));
}

// The ready report reaches the callback at once, but the advertisement is only registered when
// main.runDue() runs. It carries the port the listener reports, 51234, under the _tessaro._tcp.
// type with the studio's name and TXT record.
TEST_F(ServerTest, ReadyPublishesOnTheMainThreadWithTheSystemChosenPort) {
    makeServer();
    server->start();
    queue.runDue();
    iPadListener().boundPort = 51234;
    iPadListener().report(TcpListener::State::ready);
    EXPECT_EQ(reports.back(), Report(BridgeServerState::ready(51234), 0));
    EXPECT_EQ(reports.back().first.statusText(), "Beschikbaar via wifi (TCP 51234)");
    EXPECT_TRUE(dns->published.empty()) << "only from the main thread";
    main.runDue();
    ASSERT_EQ(dns->published.size(), 1U);
    EXPECT_EQ(dns->published[0],
              (DnsServiceAdvertisement{bonjourServiceName(studio.displayName, studio.id),
                                       "_tessaro._tcp.", 51234,
                                       bonjourTxtRecord(studio.displayName, studio.id)}));
}

// startReady leaves the server ready on 40123, and clearing reports isolates the connection
// changes. The greeting iPad and the silent one raise the count to 1 and then 2; the agent
// connection adds nothing. The first iPad's end of stream brings the count back to 1.
TEST_F(ServerTest, ReportsTheClientCountAsIPadsComeAndGo) {
    startReady();
    reports.clear();
    auto first = connectIPad(testing::tessaroHelloJson("ipad-1", R"(["midi"])"));
    auto silent = connectIPad("");
    auto agentConnection = agentListener().connect();
    agentConnection->report(TcpConnection::State::ready);
    first->deliver({}, true);
    queue.runDue();
    const auto ready = BridgeServerState::ready(40123);
    EXPECT_EQ(reports, (std::vector<Report>{{ready, 1}, {ready, 2}, {ready, 1}}));
    EXPECT_EQ(server->clientCount(), 1);
}

// The bridge's hello goes out first, listing midi and osc for the studio. The accepted
// acknowledgement for the OSC command follows, and the command is handed on once.
TEST_F(ServerTest, IPadGetsTheBridgeHelloAndItsCommandsAnswered) {
    startReady();
    auto iPad = connectIPad(testing::tessaroHelloJson("ipad-1", R"(["midi"])"));
    iPad->deliver(frameOf(testing::oscCommandJson(requestID)));
    queue.runDue();
    const auto sent = messagesIn(iPad->sentBytes);
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0], TessaroBridgeMessage(TessaroBridgeHello::make(
                           TessaroBridgePeerRole::bridge, 1, studio.id, studio.displayName,
                           {TessaroBridgeCapability::midi, TessaroBridgeCapability::osc})));
    EXPECT_EQ(sent[1], TessaroBridgeMessage(TessaroBridgeAcknowledgement{
                           uuidOf(requestID), TessaroBridgeAckStatus::accepted, std::nullopt}));
    EXPECT_EQ(handedOn.size(), 1U);
}

// Three iPads each send one command. The handed-on order matches delivery order, and each iPad's
// second message is the acknowledgement of its own command.
TEST_F(ServerTest, CommandsOfSeveralIPadsAreHandedOnInArrivalOrder) {
    startReady();
    std::vector<std::shared_ptr<FakeTcpConnection>> iPads;
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        iPads.push_back(
            connectIPad(testing::tessaroHelloJson("ipad-" + std::to_string(i), R"(["osc"])")));
        ids.push_back(Uuid::random().text());
    }
    for (int i = 0; i < 3; ++i) {
        iPads[i]->deliver(frameOf(testing::oscCommandJson(ids[i])));
    }
    queue.runDue();
    EXPECT_EQ(handedOn, (std::vector<Uuid>{uuidOf(ids[0]), uuidOf(ids[1]), uuidOf(ids[2])}));
    for (int i = 0; i < 3; ++i) {
        const auto sent = messagesIn(iPads[i]->sentBytes);
        ASSERT_EQ(sent.size(), 2U);
        EXPECT_EQ(sent[1], TessaroBridgeMessage(TessaroBridgeAcknowledgement{
                               uuidOf(ids[i]), TessaroBridgeAckStatus::accepted, std::nullopt}));
    }
}

// Resetting commands removes what executes them. The command is then rejected with a message,
// nothing is handed on, and the iPad connection stays open.
TEST_F(ServerTest, CommandsAreAnsweredUnavailableOnceWhatExecutesThemIsGone) {
    startReady();
    auto iPad = connectIPad(testing::tessaroHelloJson("ipad-1", R"(["osc"])"));
    commands.reset();
    iPad->deliver(frameOf(testing::oscCommandJson(requestID)));
    queue.runDue();
    const auto sent = messagesIn(iPad->sentBytes);
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[1], TessaroBridgeMessage(TessaroBridgeAcknowledgement{
                           uuidOf(requestID), TessaroBridgeAckStatus::rejected,
                           "The Bridge is no longer available."}));
    EXPECT_TRUE(handedOn.empty());
    EXPECT_EQ(iPad->cancelCount, 0) << "the connection stays open";
}

// A 64-character display name makes the bridge hello impossible to build. Each new iPad connection
// is then cancelled without being started, and no client-count report follows.
TEST_F(ServerTest, ConnectionIsRefusedWhenTheBridgeHelloCannotBeBuilt) {
    makeServer(BridgeNames{std::string(64, 'c'), ""});
    server->start();
    queue.runDue();
    reports.clear();
    auto connection = iPadListener().connect();
    EXPECT_EQ(connection->cancelCount, 1);
    EXPECT_FALSE(connection->started);
    EXPECT_TRUE(reports.empty());
}

// A failed agent listener is neither cancelled by the server nor allowed to change the ready
// state. iPads are still served, and a later agent connection is cancelled at once.
TEST_F(ServerTest, TakenAgentPortOnlyCostsTheAgentAPI) {
    startReady();
    agentListener().report(TcpListener::State::failed, TransportError(98, "Address in use"));
    EXPECT_EQ(agentListener().cancelCount, 0);
    EXPECT_EQ(reports.back(), Report(BridgeServerState::ready(40123), 0));

    auto iPad = connectIPad(testing::tessaroHelloJson("ipad-1", R"(["midi"])"));
    EXPECT_EQ(server->clientCount(), 1);
    EXPECT_FALSE(iPad->sentBytes.empty());
    auto lateAgent = agentListener().connect();
    EXPECT_EQ(lateAgent->cancelCount, 1);
}

// The agent request goes to the iPad as the message after its hello, and the agent receives
// nothing until the iPad answers. The iPad's answer is relayed to the agent with the status,
// payload and text from agentResponseJson. Then only the agent connection is closed.
TEST_F(ServerTest, RelaysAnAgentRequestToTheIPadAndItsAnswerBack) {
    startReady();
    auto iPad = connectIPad(testing::tessaroHelloJson("ipad-1", R"(["agentAPI"])"));
    auto agent = sendAgentRequest(testing::agentRequestJson(requestID, "capabilities"));
    const auto forwarded = messagesIn(iPad->sentBytes);
    ASSERT_EQ(forwarded.size(), 2U);
    EXPECT_EQ(forwarded[1], TessaroBridgeMessage(TessaroBridgeAgentRequest{
                                uuidOf(requestID), std::nullopt,
                                TessaroBridgeAgentOperation::capabilities, std::nullopt}));
    EXPECT_TRUE(agent->sentBytes.empty());

    iPad->deliver(frameOf(testing::agentResponseJson(requestID, "rejected")));
    queue.runDue();
    EXPECT_EQ(messagesIn(agent->sentBytes),
              (std::vector<TessaroBridgeMessage>{TessaroBridgeAgentResponse{
                  uuidOf(requestID), TessaroBridgeAgentResponseStatus::rejected,
                  std::vector<std::uint8_t>{1, 2, 3}, "done"}}));
    EXPECT_EQ(agent->cancelCount, 1);
    EXPECT_EQ(iPad->cancelCount, 0);
}

// The server answers a devices request itself from the connected iPads' hellos: one entry per iPad
// with its id, a name built from it, and its capabilities. The agent connection leaves the client
// count at 1.
TEST_F(ServerTest, DevicesAreListedWithoutCountingTheAgentAsAClient) {
    startReady();
    connectIPad(testing::tessaroHelloJson("ipad-1", R"(["midi","agentAPI"])"));
    auto agent = sendAgentRequest(testing::agentRequestJson(requestID, "devices"));
    const auto sent = messagesIn(agent->sentBytes);
    ASSERT_EQ(sent.size(), 1U);
    const auto* response = sent[0].bodyIf<TessaroBridgeAgentResponse>();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, TessaroBridgeAgentResponseStatus::accepted);
    ASSERT_TRUE(response->payload.has_value());
    EXPECT_EQ(TessaroBridgeAgentDevice::decodeList(*response->payload),
              (std::vector<TessaroBridgeAgentDevice>{
                  {"ipad-1",
                   "iPad ipad-1",
                   {TessaroBridgeCapability::midi, TessaroBridgeCapability::agentAPI}}}));
    EXPECT_EQ(reports.back().second, 1);
}

// Stop reports nothing synchronously. After both queues run, the pending library request has been
// answered unavailable. Then every connection and both listeners have been cancelled once, the
// advertisement withdrawn, and the state ends stopped with 0 clients.
TEST_F(ServerTest, StopAnswersPendingRequestsBeforeClosingAndEndsStoppedWithNoClients) {
    startReady();
    auto iPad = connectIPad(testing::tessaroHelloJson("ipad-1", R"(["agentAPI"])"));
    auto agent = sendAgentRequest(testing::agentRequestJson(requestID, "library"));
    auto idleAgent = agentListener().connect();
    idleAgent->report(TcpConnection::State::ready);
    ASSERT_TRUE(agent->sentBytes.empty());
    reports.clear();

    server->stop();
    EXPECT_TRUE(reports.empty()) << "stop returns at once";
    queue.runDue();
    main.runDue();

    EXPECT_EQ(messagesIn(agent->sentBytes),
              (std::vector<TessaroBridgeMessage>{TessaroBridgeAgentResponse{
                  uuidOf(requestID), TessaroBridgeAgentResponseStatus::unavailable, std::nullopt,
                  "Varnello Bridge is stopping."}}));
    EXPECT_EQ(agent->cancelCount, 1);
    EXPECT_EQ(idleAgent->cancelCount, 1);
    EXPECT_EQ(iPad->cancelCount, 1);
    EXPECT_EQ(iPadListener().cancelCount, 1);
    EXPECT_EQ(agentListener().cancelCount, 1);
    EXPECT_EQ(dns->calls, (std::vector<std::string>{"publish", "withdraw"}));
    const auto ready = BridgeServerState::ready(40123);
    EXPECT_EQ(reports, (std::vector<Report>{{ready, 0}, {BridgeServerState::stopped(), 0}}));

    queue.advance(std::chrono::seconds(10)); // the request's timer finds nothing
    EXPECT_EQ(messagesIn(agent->sentBytes).size(), 1U);
    EXPECT_EQ(reports.back(), Report(BridgeServerState::stopped(), 0));
}

// Releasing the server tears down like stop. The listener reference stays valid because
// transport.listeners still holds the fake.
TEST_F(ServerTest, ReleasingTheServerClosesEverythingAndWithdraws) {
    startReady();
    auto iPad = connectIPad(testing::tessaroHelloJson("ipad-1", R"(["midi"])"));
    auto& listener = iPadListener();
    server.reset();
    queue.runDue();
    main.runDue();
    EXPECT_EQ(iPad->cancelCount, 1);
    EXPECT_EQ(listener.cancelCount, 1);
    EXPECT_EQ(dns->calls, (std::vector<std::string>{"publish", "withdraw"}));
}

} // namespace
} // namespace varnello
