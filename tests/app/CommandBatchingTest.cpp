// The real bridge batching commands that reach it together: a batch saves the
// tombstone file once, so the renames onto that file's name count the batches.

#include "OscAddressTally.h"
#include "RealBridge.h"
#include "app/FileReplacements.h"
#include "ledger/CommandLedger.h"
#include "support/TemporaryFolder.h"
#include "support/Uuid.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace varnello::endtoend {
namespace {

using namespace std::chrono_literals;

bool hasJack() {
    return std::getenv("VARNELLO_TEST_JACK") != nullptr;
}

struct Sent {
    std::string id;
    std::string address;
};

Sent newCommand(int& next) {
    return {Uuid::random().text(), "/batch/" + std::to_string(next++)};
}

// The answer to `sent`, accepted; false otherwise.
bool acceptedOn(FramedConnection& iPad, const Sent& sent) {
    const auto answer = iPad.receive();
    return answer && (*answer)["body"]["commandID"] == sent.id &&
           (*answer)["body"]["status"] == "accepted";
}

// Regression: a session handled one message per turn, so that the second of two
// commands sent in one segment waited for a batch of its own.
TEST(CommandBatching, CommandsThatArriveTogetherShareOneBatch) {
    if (!hasJack()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    testing::TemporaryFolder folder;
    testing::OscAddressTally osc;
    RealBridge bridge(folder.path(), osc.port());
    const auto port = bridge.start();
    ASSERT_TRUE(port) << bridge.process().errorOutput();
    std::vector<std::unique_ptr<FramedConnection>> iPads;
    for (int index = 0; index < 8; ++index) {
        iPads.push_back(connectIPad(*port));
        ASSERT_NE(iPads.back(), nullptr);
    }
    int next = 0;
    // The first command creates the ledger's files.
    const Sent first = newCommand(next);
    ASSERT_TRUE(iPads[0]->send(oscCommandJson(first.id, first.address)));
    ASSERT_TRUE(acceptedOn(*iPads[0], first));
    const auto ledgerFile = folder.path() / "data" / "TessaroBridge" / "command-ledger.json";
    testing::FileReplacements batches(CommandLedger::tombstoneFileFor(ledgerFile));

    constexpr int pairs = 6;
    for (int pair = 0; pair < pairs; ++pair) {
        const Sent one = newCommand(next);
        const Sent two = newCommand(next);
        ASSERT_TRUE(iPads[0]->sendBytes(frame(oscCommandJson(one.id, one.address)) +
                                        frame(oscCommandJson(two.id, two.address))));
        ASSERT_TRUE(acceptedOn(*iPads[0], one));
        ASSERT_TRUE(acceptedOn(*iPads[0], two));
    }
    EXPECT_EQ(batches.take(), static_cast<std::size_t>(pairs)) << "one batch per segment";

    // Stopped, the bridge reads nothing; continued, it finds every iPad readable.
    constexpr int waves = 3;
    for (int wave = 0; wave < waves; ++wave) {
        std::vector<Sent> sent;
        ASSERT_EQ(::kill(bridge.process().pid(), SIGSTOP), 0);
        for (auto& iPad : iPads) {
            sent.push_back(newCommand(next));
            EXPECT_TRUE(iPad->send(oscCommandJson(sent.back().id, sent.back().address)));
        }
        ASSERT_EQ(::kill(bridge.process().pid(), SIGCONT), 0);
        for (std::size_t index = 0; index < iPads.size(); ++index) {
            ASSERT_TRUE(acceptedOn(*iPads[index], sent[index]));
        }
    }
    EXPECT_EQ(batches.take(), static_cast<std::size_t>(waves)) << "one batch per wave";

    osc.awaitTotal(static_cast<std::size_t>(next), 5s);
    const auto counts = osc.counts();
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(next));
    for (const auto& [address, count] : counts) {
        EXPECT_EQ(count, 1) << address;
    }
    EXPECT_EQ(bridge.terminate(), 0) << bridge.process().errorOutput();
}

} // namespace
} // namespace varnello::endtoend
