// Hostile peers against the real bridge: connections that never say hello,
// connections stalled inside a maximal frame, a peer that floods commands
// without reading a single answer, and as many peers as the iPad cap that send
// commands without a hello, read nothing and half-close. A well-behaved iPad is
// answered throughout, memory stays bounded, and after the connections close
// the bridge stops cleanly (under the sanitizer build, with no leak). Prints
// the figures.

#include "../outputs/UdpReceiver.h"
#include "RealBridge.h"
#include "protocol/TessaroBridgeConstants.h"
#include "support/TemporaryFolder.h"
#include "support/Uuid.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace varnello::endtoend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int silentConnections = 200;
constexpr int stalledConnections = 50;
constexpr auto floodDuration = 3s;

// Sends commands as fast as the socket takes them, never reading, until the
// time is up. Returns how many whole commands went out.
std::size_t flood(std::uint16_t port, std::chrono::seconds duration) {
    FramedConnection peer(port);
    if (!peer.connected() || !peer.send(iPadHelloJson)) {
        return 0;
    }
    ::fcntl(peer.descriptor(), F_SETFL, O_NONBLOCK);
    const auto deadline = Clock::now() + duration;
    std::size_t commands = 0;
    std::string pending;
    while (Clock::now() < deadline) {
        if (pending.empty()) {
            pending = frame(oscCommandJson(Uuid::random().text(), "/flood"));
            ++commands;
        }
        const ssize_t sent =
            ::send(peer.descriptor(), pending.data(), pending.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            pending.erase(0, static_cast<std::size_t>(sent));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            std::this_thread::sleep_for(1ms);
        } else {
            break;
        }
    }
    return pending.empty() ? commands : commands - 1;
}

double megabytes(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

TEST(HostilePeers, WellBehavedIPadIsAnsweredAndMemoryStaysBounded) {
    if (std::getenv("VARNELLO_TEST_JACK") == nullptr) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    testing::TemporaryFolder folder;
    test::UdpReceiver osc(AF_INET);
    RealBridge bridge(folder.path(), osc.port());
    const auto port = bridge.start();
    ASSERT_TRUE(port) << bridge.process().errorOutput();
    auto iPad = connectIPad(*port);
    ASSERT_NE(iPad, nullptr);
    int cue = 0;
    Clock::duration slowestAnswer{};
    const auto expectAnswered = [&](const char* phase) {
        const auto start = Clock::now();
        ASSERT_TRUE(
            iPad->send(oscCommandJson(Uuid::random().text(), "/good/" + std::to_string(cue++))));
        const auto answer = iPad->receive();
        ASSERT_TRUE(answer) << phase;
        EXPECT_EQ((*answer)["body"]["status"], "accepted") << phase;
        slowestAnswer = std::max(slowestAnswer, Clock::now() - start);
    };
    expectAnswered("at start");
    const std::size_t baseline = bridge.memory().resident;

    // Each reads the bridge's hello, so the bridge has taken it in before memory is read.
    std::vector<std::unique_ptr<FramedConnection>> silent;
    for (int index = 0; index < silentConnections; ++index) {
        silent.push_back(std::make_unique<FramedConnection>(*port));
        ASSERT_TRUE(silent.back()->connected());
        ASSERT_TRUE(silent.back()->receive());
    }
    expectAnswered("beside silent connections");
    const std::size_t withSilent = bridge.memory().resident;

    // The length of a maximal frame, then all of it but its last byte.
    std::string partial = frame(std::string(maximumFrameBytes, ' '));
    partial.pop_back();
    std::vector<std::unique_ptr<FramedConnection>> stalled;
    for (int index = 0; index < stalledConnections; ++index) {
        stalled.push_back(std::make_unique<FramedConnection>(*port));
        ASSERT_TRUE(stalled.back()->connected());
        ASSERT_TRUE(stalled.back()->sendBytes(partial));
    }
    std::this_thread::sleep_for(500ms);
    expectAnswered("beside stalled frames");
    const std::size_t withStalled = bridge.memory().resident;

    std::atomic<std::size_t> flooded{0};
    std::thread flooder([&] { flooded = flood(*port, floodDuration); });
    const auto floodEnd = Clock::now() + floodDuration;
    int answeredDuringFlood = 0;
    while (Clock::now() < floodEnd) {
        expectAnswered("during the flood");
        ++answeredDuringFlood;
        std::this_thread::sleep_for(100ms);
    }
    flooder.join();
    const std::size_t withFlood = bridge.memory().resident;

    silent.clear();
    stalled.clear();
    std::this_thread::sleep_for(1s);
    expectAnswered("after the others closed");
    const std::size_t afterClose = bridge.memory().resident;
    const std::size_t peak = bridge.memory().peak;

    std::printf(
        "hostile peers: resident %.1f MiB at start, %.1f MiB with %d silent connections "
        "(%.0f bytes each), %.1f MiB with %d stalled maximal frames (%.0f bytes each), "
        "%.1f MiB after a %lld s flood of %zu commands (%d good commands answered "
        "meanwhile, slowest answer %.1f ms), %.1f MiB after closing, peak %.1f MiB\n",
        megabytes(baseline), megabytes(withSilent), silentConnections,
        static_cast<double>(withSilent - baseline) / silentConnections, megabytes(withStalled),
        stalledConnections, static_cast<double>(withStalled - withSilent) / stalledConnections,
        megabytes(withFlood), static_cast<long long>(floodDuration.count()), flooded.load(),
        answeredDuringFlood, std::chrono::duration<double, std::milli>(slowestAnswer).count(),
        megabytes(afterClose), megabytes(peak));
#ifndef __SANITIZE_ADDRESS__
    // Generous bounds: a buffer per connection is fine, growth with the flood is
    // not. (AddressSanitizer keeps freed memory in quarantine, so its figures
    // grow with any work; that build checks for leaks instead.)
    EXPECT_LT(withStalled - baseline, std::size_t{64} << 20);
    EXPECT_LT(withFlood - withStalled, std::size_t{16} << 20);
#endif
    EXPECT_GE(answeredDuringFlood, 5);
    EXPECT_EQ(bridge.terminate(), 0) << bridge.process().errorOutput();
}

// The iPad cap at the usual descriptor limit.
constexpr int halfClosingPeers = 512;
// Enough rejections (156 bytes each) to fill what the sockets take for a peer
// with the smallest window and segments (about 45 kB), and few enough that less
// than the 64 kB at which the bridge stops reading waits in it: it then reads
// the half-close while a rejection is still in flight.
constexpr int commandsPerHalfClosingPeer = 480;

// A peer that never says hello: it sends commands, each rejected, takes none of
// the rejections (its window is the smallest there is) and half-closes.
class HalfClosingPeer {
public:
    HalfClosingPeer(std::uint16_t port, const std::string* commands) : commands_(commands) {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int smallest = 1;
        const int segment = 88;
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
        ::setsockopt(socket_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::fcntl(socket_, F_SETFL, O_NONBLOCK) == 0;
    }
    ~HalfClosingPeer() { ::close(socket_); }
    HalfClosingPeer(const HalfClosingPeer&) = delete;
    HalfClosingPeer& operator=(const HalfClosingPeer&) = delete;

    bool connected() const noexcept { return connected_; }

    // Sends what the socket takes; once all is sent, half-closes. True when done.
    bool pump() {
        while (sent_ < commands_->size()) {
            const ssize_t count =
                ::send(socket_, commands_->data() + sent_, commands_->size() - sent_, MSG_NOSIGNAL);
            if (count <= 0) {
                return false;
            }
            sent_ += static_cast<std::size_t>(count);
        }
        if (!halfClosed_) {
            halfClosed_ = ::shutdown(socket_, SHUT_WR) == 0;
        }
        return halfClosed_;
    }

private:
    const std::string* commands_;
    int socket_ = -1;
    bool connected_ = false;
    std::size_t sent_ = 0;
    bool halfClosed_ = false;
};

// The client count of the bridge's last status line, or -1 before the first.
int lastClientCount(const std::string& log) {
    const std::string marker = "clients: ";
    const auto at = log.rfind(marker);
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + marker.size());
}

// Regression: peers that sent commands without a hello, read none of the
// rejections and half-closed kept every one of the 512 places until the
// 30-second stall, and none gave way to an iPad.
TEST(HostilePeers, HalfClosedPeersThatNeverSaidHelloDoNotKeepAnIPadOut) {
    if (std::getenv("VARNELLO_TEST_JACK") == nullptr) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
#if defined(__SANITIZE_ADDRESS__)
    // The state this needs (every session finished, every connection still held)
    // never arises here: a sanitizer build takes longer to reject the peers'
    // 245,760 commands than the 30-second stall that then closes them all.
    GTEST_SKIP() << "the peers' commands outlast the stall time-out in a sanitizer build";
#endif
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GT(limit.rlim_cur, rlim_t{2 * halfClosingPeers}) << "this process holds the peers";
    testing::TemporaryFolder folder;
    test::UdpReceiver osc(AF_INET);
    RealBridge bridge(folder.path(), osc.port());
    const auto port = bridge.start();
    ASSERT_TRUE(port) << bridge.process().errorOutput();
    const std::size_t idleDescriptors = bridge.settledDescriptors();

    std::string commands;
    for (int index = 0; index < commandsPerHalfClosingPeer; ++index) {
        commands += frame(oscCommandJson(Uuid::random().text(), "/hostile"));
    }
    const auto started = Clock::now();
    std::vector<std::unique_ptr<HalfClosingPeer>> peers;
    for (int index = 0; index < halfClosingPeers; ++index) {
        peers.push_back(std::make_unique<HalfClosingPeer>(*port, &commands));
        ASSERT_TRUE(peers.back()->connected()) << "peer " << index;
    }
    std::vector<HalfClosingPeer*> sending;
    for (const auto& peer : peers) {
        sending.push_back(peer.get());
    }
    const auto sendDeadline = started + 60s;
    while (!sending.empty() && Clock::now() < sendDeadline) {
        std::erase_if(sending, [](HalfClosingPeer* peer) { return peer->pump(); });
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(sending.empty()) << sending.size() << " peers could not send their commands";
    const auto halfClosed = Clock::now();

    // Every session has finished, and every connection is still held while its
    // rejections wait: the state that kept iPads out.
    std::size_t held = 0;
    int clients = -1;
    // The bridge rejects every one of the peers' commands first, which takes a
    // loaded machine far longer than a quiet one (more than 15 s in CI).
    const auto settleDeadline = halfClosed + 120s;
    do {
        std::this_thread::sleep_for(50ms);
        held = bridge.openDescriptors() - idleDescriptors;
        clients = lastClientCount(bridge.process().errorOutput());
    } while ((clients != 0 || held < std::size_t{halfClosingPeers}) &&
             Clock::now() < settleDeadline);
    ASSERT_EQ(clients, 0) << "every half-closed session has finished";
    ASSERT_GE(held, std::size_t{halfClosingPeers}) << "and still holds its connection";

    const auto iPadConnects = Clock::now();
    auto iPad = connectIPad(*port);
    ASSERT_NE(iPad, nullptr) << "the iPad got no hello";
    ASSERT_TRUE(iPad->send(oscCommandJson(Uuid::random().text(), "/good/after-half-closes")));
    const auto answer = iPad->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["body"]["status"], "accepted") << answer->dump();
    const auto served = Clock::now();
    EXPECT_EQ(bridge.openDescriptors() - idleDescriptors, std::size_t{halfClosingPeers})
        << "one half-closed peer gave way";
    std::printf("half-closed peers: %d peers that never said hello sent %d commands each and "
                "half-closed in %.1f s; %.1f s later the bridge held %zu connections and counted "
                "%d clients; a new iPad was served (hello and an accepted command) in %.1f ms\n",
                halfClosingPeers, commandsPerHalfClosingPeer,
                std::chrono::duration<double>(halfClosed - started).count(),
                std::chrono::duration<double>(iPadConnects - halfClosed).count(), held, clients,
                std::chrono::duration<double, std::milli>(served - iPadConnects).count());

    peers.clear();
    EXPECT_EQ(bridge.terminate(), 0) << bridge.process().errorOutput();
}

} // namespace
} // namespace varnello::endtoend
