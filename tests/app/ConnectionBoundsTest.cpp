// The real bridge against what the LAN and the operating system do to its
// connections: a descriptor limit of 1024 with 1100 idle connections open, a
// tablet that delays its acknowledgements, and an iPad that stops reading while
// agents wait on it. Prints the figures.

#include "OscAddressTally.h"
#include "RealBridge.h"
#include "support/LoopbackConnection.h"
#include "support/TemporaryFolder.h"
#include "support/Uuid.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <thread>

namespace varnello::endtoend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t agentPort = 54884;
constexpr int idleConnections = 1100;
const std::string couldNotSend = "Could not send the Agent API command to Varnello.";
const std::string noResponse = "Varnello did not respond within 10 seconds.";

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double megabytes(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

bool hasJack() {
    return std::getenv("VARNELLO_TEST_JACK") != nullptr;
}

// This process holds more than a thousand connections in the first test.
bool raiseOwnDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < wanted) {
        limit.rlim_max = wanted; // allowed as root
    }
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int connectTo(std::uint16_t port) {
    return testing::connectToLoopback(port);
}

// The bridge has closed its end: a read finds the end of the stream (or a reset).
bool closedByBridge(int descriptor) {
    char byte[256];
    for (;;) {
        const ssize_t got = ::recv(descriptor, byte, sizeof byte, MSG_DONTWAIT);
        if (got > 0) {
            continue; // its hello
        }
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

struct LimitCase {
    const char* name;
    rlim_t hard;
};

class DescriptorLimit : public ::testing::TestWithParam<LimitCase> {};

// Regression: 1100 idle connections under a limit of 1024 locked every iPad
// out; a new one got no hello.
TEST_P(DescriptorLimit, NewIPadIsServedBesideMoreIdleConnectionsThanDescriptors) {
    if (!hasJack()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    ASSERT_TRUE(raiseOwnDescriptorLimit(4 * idleConnections));
    const rlim_t hard = GetParam().hard;
    testing::TemporaryFolder folder;
    testing::OscAddressTally osc;
    RealBridge bridge(folder.path(), osc.port());
    const auto port =
        bridge.start({}, {"/usr/bin/prlimit", "--nofile=1024:" + std::to_string(hard), "--"});
    ASSERT_TRUE(port) << bridge.process().errorOutput();
    EXPECT_EQ(bridge.softDescriptorLimit(), hard) << "raised to the hard limit";
    const std::size_t idleDescriptors = bridge.settledDescriptors();

    std::vector<int> idle;
    for (int index = 0; index < idleConnections; ++index) {
        idle.push_back(connectTo(*port));
        ASSERT_GE(idle.back(), 0) << "connection " << index;
    }
    auto iPad = connectIPad(*port);
    ASSERT_NE(iPad, nullptr) << "the new iPad got no hello";
    ASSERT_TRUE(iPad->send(oscCommandJson(Uuid::random().text(), "/limits/served")));
    const auto answer = iPad->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["body"]["status"], "accepted") << answer->dump();
    osc.awaitTotal(1, 5s);
    EXPECT_EQ(osc.counts(), (std::map<std::string, int>{{"/limits/served", 1}}));

    const std::size_t busyDescriptors = bridge.openDescriptors();
    const auto held = std::count_if(idle.begin(), idle.end(),
                                    [](int descriptor) { return !closedByBridge(descriptor); });
    std::printf("descriptor limit 1024:%llu: the bridge runs with a soft limit of %llu and %zu "
                "descriptors idle; beside %d idle connections it holds %zu descriptors and %ld "
                "of those connections (the others were closed for newer ones)\n",
                static_cast<unsigned long long>(hard),
                static_cast<unsigned long long>(bridge.softDescriptorLimit()), idleDescriptors,
                idleConnections, busyDescriptors, static_cast<long>(held));
    // The iPad cap for a limit of 1024 or more is 512, with room kept below the
    // limit for the ledger's files and everything else.
    EXPECT_LE(held, 512);
    EXPECT_LT(busyDescriptors + 256, std::size_t{1024});

    for (const int descriptor : idle) {
        ::close(descriptor);
    }
    EXPECT_EQ(bridge.terminate(), 0) << bridge.process().errorOutput();
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorLimit,
                         ::testing::Values(LimitCase{"HardLimitAbove", 4096},
                                           LimitCase{"HardLimitAt1024", 1024}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// One whole frame from a peer that delays its acknowledgements: quick
// acknowledgement is switched off before every read, as a tablet does.
std::optional<nlohmann::json> receiveDelayingAcks(int descriptor) {
    std::string bytes;
    std::size_t wanted = 4;
    while (bytes.size() < wanted) {
        const int off = 0;
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
        char buffer[4096];
        const ssize_t got =
            ::recv(descriptor, buffer, std::min(sizeof buffer, wanted - bytes.size()), 0);
        if (got <= 0) {
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (bytes.size() == 4 && wanted == 4) {
            const auto byte = [&](int i) { return std::uint32_t(std::uint8_t(bytes[i])); };
            wanted += (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
        }
    }
    return nlohmann::json::parse(bytes.substr(4), nullptr, false);
}

// Regression: without TCP_NODELAY the second answer waited about 40 ms for the
// peer's delayed acknowledgement of the first.
TEST(DelayedAcknowledgements, SecondAnswerOfAPairInOneSegmentFollowsTheFirstAtOnce) {
    if (!hasJack()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    testing::TemporaryFolder folder;
    testing::OscAddressTally osc;
    RealBridge bridge(folder.path(), osc.port());
    const auto port = bridge.start();
    ASSERT_TRUE(port) << bridge.process().errorOutput();
    auto iPad = connectIPad(*port);
    ASSERT_NE(iPad, nullptr);
    const int on = 1;
    ::setsockopt(iPad->descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    // Recorded once, so that the pairs are answered from the ledger and the
    // gap between two answers is not a save of the disk.
    constexpr int pairs = 12;
    std::vector<std::string> ids;
    for (int index = 0; index < 2 * pairs; ++index) {
        ids.push_back(Uuid::random().text());
        ASSERT_TRUE(iPad->send(oscCommandJson(ids.back(), "/pair/" + std::to_string(index))));
        ASSERT_TRUE(iPad->receive());
    }
    std::vector<double> gaps;
    for (int pair = 0; pair < pairs; ++pair) {
        const std::string segment =
            frame(oscCommandJson(ids[2 * pair], "/pair/" + std::to_string(2 * pair))) +
            frame(oscCommandJson(ids[2 * pair + 1], "/pair/" + std::to_string(2 * pair + 1)));
        ASSERT_TRUE(iPad->sendBytes(segment));
        const auto first = receiveDelayingAcks(iPad->descriptor());
        const auto firstArrived = Clock::now();
        const auto second = receiveDelayingAcks(iPad->descriptor());
        const auto secondArrived = Clock::now();
        ASSERT_TRUE(first && second);
        EXPECT_EQ((*first)["body"]["status"], "duplicate");
        EXPECT_EQ((*second)["body"]["commandID"], ids[2 * pair + 1]);
        gaps.push_back(milliseconds(secondArrived - firstArrived));
        std::this_thread::sleep_for(50ms); // the delayed acknowledgement of the pair goes out
    }
    std::sort(gaps.begin(), gaps.end());
    const double median = (gaps[pairs / 2 - 1] + gaps[pairs / 2]) / 2;
    std::printf("delayed acknowledgements: second answer of a pair %.2f ms after the first "
                "(median of %d pairs), %.2f ms at most\n",
                median, pairs, gaps.back());
    EXPECT_LT(median, 20.0);
    EXPECT_EQ(bridge.terminate(), 0) << bridge.process().errorOutput();
}

std::string agentRequestJson(const std::string& operation, std::size_t payloadBytes) {
    std::string json = R"({"type":"agentRequest","body":{"requestID":")" + Uuid::random().text() +
                       R"(","operation":")" + operation + R"(")";
    if (payloadBytes > 0) {
        // Zero bytes, three at a time, are "AAAA" in base64.
        json += R"(,"payload":")" + std::string(payloadBytes / 3 * 4, 'A') + R"(")";
    }
    return json + "}}";
}

struct AgentAnswer {
    std::string status;
    std::string detail;
    Clock::time_point arrived;
};

// Waits for every agent's one answer, until `deadline`.
void collectAnswers(std::vector<std::unique_ptr<FramedConnection>>& agents,
                    std::vector<std::optional<AgentAnswer>>& answers, Clock::time_point deadline) {
    answers.resize(agents.size());
    while (Clock::now() < deadline) {
        std::vector<pollfd> waiting;
        std::vector<std::size_t> which;
        for (std::size_t index = 0; index < agents.size(); ++index) {
            if (!answers[index]) {
                waiting.push_back({agents[index]->descriptor(), POLLIN, 0});
                which.push_back(index);
            }
        }
        if (waiting.empty()) {
            return;
        }
        if (::poll(waiting.data(), waiting.size(), 100) <= 0) {
            continue;
        }
        for (std::size_t slot = 0; slot < waiting.size(); ++slot) {
            if ((waiting[slot].revents & POLLIN) == 0) {
                continue;
            }
            const auto response = agents[which[slot]]->receive();
            AgentAnswer answer{"none", "the connection closed without an answer", Clock::now()};
            if (response) {
                answer.status = (*response)["body"].value("status", "");
                answer.detail = (*response)["body"].value("detail", "");
            }
            answers[which[slot]] = answer;
        }
    }
}

// Regression: requests waiting on the session of an iPad that stopped reading
// were dropped when it closed, and their agents waited 10 s for the time-out.
TEST(StalledIPad, AgentsWaitingOnItAreAnsweredWhenItsSessionClosesAndMemoryStaysBounded) {
    if (!hasJack()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    testing::TemporaryFolder folder;
    testing::OscAddressTally osc;
    RealBridge bridge(folder.path(), osc.port());
    const auto port = bridge.start();
    ASSERT_TRUE(port) << bridge.process().errorOutput();

    // A small window and small segments: the bridge's socket buffers take only
    // about 100 kB for this iPad before its sends stall.
    const int iPad = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    const int segment = 536;
    ::setsockopt(iPad, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(iPad, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(iPad, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval timeout{5, 0};
    ::setsockopt(iPad, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ASSERT_TRUE(receiveDelayingAcks(iPad)) << "the bridge hello";
    const std::string hello =
        R"({"type":"hello","body":{"role":"tessaro","protocolVersion":1,"peerID":"stalled",)"
        R"("displayName":"Stalled iPad","capabilities":["osc","agentAPI"]}})";
    ASSERT_EQ(::send(iPad, frame(hello).data(), frame(hello).size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame(hello).size()));
    std::this_thread::sleep_for(200ms); // the hello is handled before the first agent asks
    const std::size_t memoryBefore = bridge.memory().resident;

    // Requests of about 63 kB fill what the sockets take (here about two of
    // them; five leave room for kernels that take more), and from then on
    // requests wait on the iPad's session, or are refused when they would not
    // fit there.
    constexpr std::size_t largestPayload = 47103;
    constexpr std::size_t fillingAgents = 5;
    std::vector<std::unique_ptr<FramedConnection>> agents;
    for (std::size_t index = 0; index < fillingAgents; ++index) {
        agents.push_back(std::make_unique<FramedConnection>(agentPort));
        ASSERT_TRUE(agents.back()->connected());
        ASSERT_TRUE(agents.back()->send(agentRequestJson("execute", largestPayload)));
        std::this_thread::sleep_for(200ms);
    }
    // Many more large requests: none fits any more, each is answered at once
    // (or, should 16 wait already, refused as too many).
    constexpr int refusedAgents = 200;
    int refusedAtOnce = 0;
    Clock::duration slowestRefusal{};
    for (int index = 0; index < refusedAgents; ++index) {
        FramedConnection agent(agentPort);
        ASSERT_TRUE(agent.connected());
        const auto sent = Clock::now();
        ASSERT_TRUE(agent.send(agentRequestJson("execute", largestPayload)));
        const auto response = agent.receive();
        ASSERT_TRUE(response) << "request " << index;
        slowestRefusal = std::max(slowestRefusal, Clock::now() - sent);
        const std::string detail = (*response)["body"].value("detail", "");
        if (detail == couldNotSend || detail == "Too many simultaneous Agent API commands.") {
            ++refusedAtOnce;
        }
    }
    // Small requests still fit on the session and wait there. They come after the
    // refusals, so that their 10-second time-out cannot pass before the close, even
    // in a slow sanitizer build.
    constexpr std::size_t waitingAgents = 10;
    for (std::size_t index = 0; index < waitingAgents; ++index) {
        agents.push_back(std::make_unique<FramedConnection>(agentPort));
        ASSERT_TRUE(agents.back()->connected());
        ASSERT_TRUE(agents.back()->send(agentRequestJson("library", 0)));
    }
    const std::size_t memoryStalled = bridge.memory().resident;

    std::vector<std::optional<AgentAnswer>> answers;
    collectAnswers(agents, answers, Clock::now() + 300ms);
    const auto answeredBeforeClose = answers;

    // The iPad goes away with a reset, as a tablet that loses the network does.
    const linger reset{1, 0};
    ::setsockopt(iPad, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(iPad);
    const auto closed = Clock::now();
    collectAnswers(agents, answers, closed + 15s);

    std::size_t answeredAtClose = 0;
    std::size_t timedOut = 0;
    double slowestAtClose = 0;
    for (std::size_t index = 0; index < agents.size(); ++index) {
        ASSERT_TRUE(answers[index]) << "agent " << index << " got no answer";
        const auto& answer = *answers[index];
        if (index < fillingAgents) {
            // Taken by the sockets (then only the time-out answers, as the
            // iPad may still answer from another connection), or not sent.
            EXPECT_TRUE(answer.detail == noResponse || answer.detail == couldNotSend)
                << answer.detail;
            timedOut += answer.detail == noResponse ? 1 : 0;
            continue;
        }
        EXPECT_FALSE(answeredBeforeClose[index]) << "agent " << index << " had room to wait";
        EXPECT_EQ(answer.status, "unavailable") << "agent " << index;
        EXPECT_EQ(answer.detail, couldNotSend) << "agent " << index;
        if (answer.arrived >= closed) {
            ++answeredAtClose;
            slowestAtClose = std::max(slowestAtClose, milliseconds(answer.arrived - closed));
        }
    }
    EXPECT_EQ(answeredAtClose, waitingAgents) << "each waiting agent is answered at the close";
    EXPECT_EQ(refusedAtOnce, refusedAgents);
    std::printf("stalled iPad: %d large requests refused at once (slowest %.1f ms); at the "
                "close %zu waiting agents answered, the last %.1f ms after it, %zu of %zu large "
                "ones taken by the sockets answered by the time-out; resident %.1f MiB before, "
                "%.1f MiB with "
                "the requests (%.1f MiB of requests offered)\n",
                refusedAtOnce, milliseconds(slowestRefusal), answeredAtClose, slowestAtClose,
                timedOut, fillingAgents, megabytes(memoryBefore), megabytes(memoryStalled),
                megabytes((refusedAgents + fillingAgents) * (largestPayload / 3 * 4)));
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(memoryStalled - std::min(memoryStalled, memoryBefore), std::size_t{8} << 20);
#endif
    EXPECT_EQ(bridge.terminate(), 0) << bridge.process().errorOutput();
}

} // namespace
} // namespace varnello::endtoend
