/*
 * Runs the coordinator end to end over real TCP on the loopback interface, with an Asio server
 * queue on its own thread, the Asio TCP transport and a Bonjour publisher. `IPadConnection` plays
 * the iPad with a blocking socket that sends and reads length-prefixed frames. The fixture records
 * snapshots and checks that each one is delivered on the thread that built the fixture. Because
 * server reports come from the queue thread, `awaitSnapshot` polls the main executor until a
 * wanted snapshot appears. The test waits for the server to be ready, learns its port, exchanges
 * hellos, sends one MIDI command, checks the acknowledgement, the packet and the client count,
 * then releases the coordinator and expects the stream to end.
 */
#include "BridgeCoordinatorTestSupport.h"
#include "protocol/TessaroBridgeFrameCodec.h"
#include "protocol/TessaroBridgeMessage.h"
#include "server/AsioServerQueue.h"
#include "server/AsioTcpTransport.h"
#include "support/LoopbackConnection.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace varnello {
namespace {

using namespace std::chrono_literals;

// A blocking iPad connection to 127.0.0.1 whose reads give up after 5 seconds.
class IPadConnection {
public:
    explicit IPadConnection(std::uint16_t port) {
        // A negative socket means the connection failed; `connected()` reports that, so the test
        // can stop before using it.
        socket_ = testing::connectToLoopback(port, 5s);
        connected_ = socket_ >= 0;
    }
    ~IPadConnection() { ::close(socket_); }

    bool connected() const { return connected_; }

    void send(const TessaroBridgeMessage& message) {
        // `MSG_NOSIGNAL` makes a peer that already closed show up as an error return rather than
        // SIGPIPE; the assertion needs all bytes written in one call.
        const auto frame = encodeFrame(message);
        ASSERT_EQ(::send(socket_, frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
    }

    // The next message; nothing when the stream ends or stays silent.
    std::optional<TessaroBridgeMessage> receive() {
        // Each frame starts with a 4-byte big-endian payload length; a prefix of 00 00 01 02, for
        // example, gives 258 payload bytes.
        std::vector<std::uint8_t> prefix(4);
        if (!readExactly(prefix)) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> payload((std::size_t{prefix[0]} << 24) |
                                          (std::size_t{prefix[1]} << 16) |
                                          (std::size_t{prefix[2]} << 8) | prefix[3]);
        // A zero-length payload passes at once, because `readExactly` loops only while bytes are
        // missing.
        if (!readExactly(payload)) {
            return std::nullopt;
        }
        return decodeMessage(payload);
    }

private:
    // `recv` may return fewer bytes than asked, so the loop continues until the buffer is full.
    // Zero (the peer closed) or a negative value (an error or the read timeout) makes it give up.
    bool readExactly(std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::recv(socket_, bytes.data() + done, bytes.size() - done, 0);
            if (got <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    int socket_ = -1;
    bool connected_ = false;
};

class ServerTest : public testing::CoordinatorFixture {
protected:
    ServerTest() {
        // Built in an immediately invoked lambda so the member is initialised from the modified
        // parts. The queue's context is taken before the queue moves into `withServer`; moving the
        // `unique_ptr` leaves the queue object where it was, so the transport's context stays
        // valid.
        coordinator = [this] {
            // The program's server surroundings: its own queue thread, TCP, Avahi.
            auto withServer = parts();
            auto queue = std::make_unique<AsioServerQueue>();
            withServer.transport = std::make_unique<AsioTcpTransport>(queue->context());
            withServer.serverQueue = std::move(queue);
            withServer.bonjourPublisher = std::make_unique<BonjourPublisher>(main, logSink);
            return BridgeCoordinator::create(preferences, std::move(withServer));
        }();
        coordinator->onSnapshotChange = [this](const BridgeRuntimeSnapshot& snapshot) {
            // Every delivery must come on the fixture's thread, even though the server runs on the
            // queue's thread.
            EXPECT_EQ(std::this_thread::get_id(), mainThread);
            snapshots.push_back(snapshot);
        };
    }

    // Runs the main executor until a snapshot satisfies `done`, for at most 10 s:
    // the reports come from the server's own thread.
    std::optional<BridgeRuntimeSnapshot>
    awaitSnapshot(const std::function<bool(const BridgeRuntimeSnapshot&)>& done) {
        // Each round runs due work and then checks every snapshot recorded so far, so a matching
        // snapshot that was followed by later ones still counts; the 5 ms sleep gives the server
        // thread time to post.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            main.runDue();
            for (const auto& snapshot : snapshots) {
                if (done(snapshot)) {
                    return snapshot;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    std::thread::id mainThread = std::this_thread::get_id();
    std::shared_ptr<BridgeCoordinator> coordinator;
    std::vector<BridgeRuntimeSnapshot> snapshots;
};

TEST_F(ServerTest, IPadCommandOverTCPIsAnsweredAndCountedOnTheMainThread) {
    coordinator->start();
    const auto ready = awaitSnapshot([](const BridgeRuntimeSnapshot& snapshot) {
        // The port is chosen when the listener binds, so the test waits for the ready state to
        // learn it.
        return snapshot.serverState.kind() == BridgeServerState::Case::ready;
    });
    ASSERT_TRUE(ready);
    const std::uint16_t port = ready->serverState.port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(ready->identity, identity);

    IPadConnection iPad(port);
    ASSERT_TRUE(iPad.connected());
    // The server speaks first: its hello carries the bridge identity's id. The iPad answers with
    // its own hello before sending any command.
    const auto hello = iPad.receive();
    ASSERT_TRUE(hello && hello->bodyIf<TessaroBridgeHello>());
    EXPECT_EQ(hello->bodyIf<TessaroBridgeHello>()->peerID(), identity.id);
    iPad.send(TessaroBridgeHello::make(TessaroBridgePeerRole::tessaro, 1, "ipad-left", "Left",
                                       {TessaroBridgeCapability::midi}));
    const auto command = testing::midiCommand({0x90, 64, 90});
    iPad.send(command);
    const auto answer = iPad.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(
        *answer->bodyIf<TessaroBridgeAcknowledgement>(),
        (TessaroBridgeAcknowledgement{command.id, TessaroBridgeAckStatus::accepted, std::nullopt}));
    // By the time the acknowledgement arrives, the bytes have reached the recording MIDI system
    // unchanged.
    EXPECT_EQ(midi->packets, (std::vector<std::vector<std::uint8_t>>{{0x90, 64, 90}}));

    // The connection count reaches snapshots only through the main executor, so it is awaited
    // rather than read at once.
    EXPECT_TRUE(awaitSnapshot(
        [](const BridgeRuntimeSnapshot& snapshot) { return snapshot.connectedClientCount == 1; }));

    // Releasing the coordinator closes the connection.
    coordinator.reset();
    // `receive` returns nothing as soon as the server closes the socket, well before the 5 s read
    // timeout.
    EXPECT_FALSE(iPad.receive());
}

} // namespace
} // namespace varnello
