/*
 * Builds a BridgeServer over fake TCP listeners and connections and a fake DNS registrar, with two
 * manual executors so each test decides when work runs. makeServer wires everything and records
 * each status report in `reports`. The connect helpers open fake iPad and agent connections and
 * then drain `queue`, so a test sees the server's reaction at once. Commands that sessions hand on
 * go to the scripted intake, which notes their identifiers in `handedOn` and accepts each one on
 * the next turn of `queue`. Tests that set `limits` must do so before calling makeServer.
 */
#pragma once

#include "protocol/TessaroBridgeFrameCodec.h"
#include "server/BridgeServer.h"
#include "server/FakeDnsServiceRegistrar.h"
#include "server/FakeTcpTransport.h"
#include "server/ScriptedCommandIntake.h"
#include "server/WireHelpers.h"
#include "support/ManualExecutor.h"
#include "support/RecordingLogSink.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The server tests' fixture: a server over fake listeners and connections,
// its reports and the commands its sessions handed on recorded.
namespace varnello::testing::servertest {

using Report = std::pair<BridgeServerState, std::int64_t>;

inline const std::string requestID = "4D3C2B1A-9F8E-4D7C-8B6A-5F4E3D2C1B0A";
// The bridge's identity as the server gets it.
struct BridgeNames {
    std::string id;
    std::string displayName;
};

// The default identity: an id of 64 repeated characters and a display name.
inline const BridgeNames studio{std::string(64, 'c'), "Studio Mac"};

class ServerTest : public ::testing::Test {
protected:
    // The registrar writes into the shared `dns` log, so tests can still read what it published
    // after the registrar has been moved into the publisher and the server. Limits are applied
    // only when a test set them.
    void makeServer(const BridgeNames& identity = studio) {
        auto registrar = std::make_unique<FakeDnsServiceRegistrar>(dns);
        auto publisher = std::make_unique<BonjourPublisher>(
            main, std::make_shared<RecordingLogSink>(), std::move(registrar));
        server = std::make_shared<BridgeServer>(identity.id, identity.displayName, commands, main,
                                                queue, transport, std::move(publisher));
        server->onStatusChange = [this](const BridgeServerState& state, std::int64_t count) {
            reports.emplace_back(state, count);
        };
        if (limits) {
            server->setConnectionLimits(*limits);
        }
    }

    // The queue is drained before the listener is looked up. The bound port is set before the
    // ready report, so it is in place when that state is reported. The main executor is then
    // drained so that any work the report posted there runs.
    void startReady(std::uint16_t port = 40123) {
        makeServer();
        server->start();
        queue.runDue();
        iPadListener().boundPort = port;
        iPadListener().report(TcpListener::State::ready);
        main.runDue();
    }

    // Listeners are taken in the order the transport got them: the first is the iPad listener and
    // the second the agent listener. at() throws when fewer were created.
    FakeTcpListener& iPadListener() { return *transport.listeners.at(0); }
    FakeTcpListener& agentListener() { return *transport.listeners.at(1); }

    std::shared_ptr<FakeTcpConnection> connectIPad(const std::string& helloJson) {
        auto connection = iPadListener().connect();
        connection->report(TcpConnection::State::ready);
        // An empty hello leaves the connection ready without any frame having been delivered.
        if (!helloJson.empty()) {
            connection->deliver(frameOf(helloJson));
        }
        queue.runDue();
        return connection;
    }

    std::shared_ptr<FakeTcpConnection> sendAgentRequest(const std::string& requestJson) {
        auto connection = agentListener().connect();
        connection->report(TcpConnection::State::ready);
        connection->deliver(frameOf(requestJson));
        queue.runDue();
        return connection;
    }

    // An iPad whose sends never complete: its bridge hello stays in flight.
    std::shared_ptr<FakeTcpConnection> connectStalledIPad(const std::string& helloJson) {
        auto connection = iPadListener().connect();
        // Turned off before the ready report, so no send on this connection ever completes, the
        // bridge hello included.
        connection->completeSendsAutomatically = false;
        connection->report(TcpConnection::State::ready);
        connection->deliver(frameOf(helloJson));
        queue.runDue();
        return connection;
    }

    std::shared_ptr<FakeTcpConnection> sendAgentRequest(const TessaroBridgeAgentRequest& request) {
        auto connection = agentListener().connect();
        connection->report(TcpConnection::State::ready);
        connection->deliver(encodeFrame(TessaroBridgeMessage(request)));
        queue.runDue();
        return connection;
    }

    // Set before makeServer: the caps the server is given.
    std::optional<ConnectionLimits> limits;
    ManualExecutor main;
    // Declared before transport and commands, which both take `queue` by reference when they are
    // built, so the order of these members matters.
    ManualExecutor queue;
    testing::FakeTcpTransport transport{queue};
    std::shared_ptr<FakeDnsServiceRegistrar::Log> dns =
        std::make_shared<FakeDnsServiceRegistrar::Log>();
    std::shared_ptr<BridgeServer> server;
    std::vector<Report> reports;
    // The identifiers of the commands handed on, in order; each is accepted.
    std::vector<Uuid> handedOn;
    // Built after handedOn and queue, which the lambda uses. The acknowledgement is made when the
    // command is submitted but reaches the session only on the next queue.runDue().
    std::shared_ptr<ScriptedCommandIntake> commands = ScriptedCommandIntake::answeringNextTurn(
        queue, [this](const TessaroBridgeCommand& command) {
            handedOn.push_back(command.id);
            return TessaroBridgeAcknowledgement{command.id, TessaroBridgeAckStatus::accepted,
                                                std::nullopt};
        });
};

} // namespace varnello::testing::servertest
