// The real program, headless on JACK, sending OSC to a main receiver on 127.0.0.1
// and backups on 127.0.0.2 and 127.0.0.3 of the test's own: every accepted cue at
// each, once, byte for byte, in order, and none with forwarding off; a backup
// whose host is not found, or whose lookup hangs (a preloaded resolver that never
// answers names under .invalid), holding no cue and no stop; a backup whose
// program is not listening, shown failing and back, each logged once.

#include "ChildProcess.h"
#include "Occurrences.h"
#include "RealBridge.h"
#include "UdpReceiver.h"
#include "support/TemporaryFolder.h"
#include "support/Uuid.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::UdpReceiver;
using testing::ChildProcess;

// A stop waits at most the coordinator's 2 s grace; the rest is the process ending.
constexpr auto stopLimit = 5s;

using testing::occurrences;

// Reads the OSC address pattern out of a received datagram, so each datagram can be matched to the
// cue that was sent.
std::string addressIn(const std::vector<std::uint8_t>& datagram) {
    return testing::oscAddressOf(datagram);
}

class OscBackupEndToEnd : public ::testing::Test {
protected:
    // The bridge is always started with --midi=jack, so without the JACK marker variable every
    // test here is skipped rather than failed.
    void SetUp() override {
        if (std::getenv("VARNELLO_TEST_JACK") == nullptr) {
            GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
        }
    }

    void writePreferences(const std::vector<nlohmann::json>& backups, bool enabled = true) {
        testing::writeFile(folder.path() / "config" / "TessaroBridge" / "preferences.json",
                           nlohmann::json{{"oscForwardingEnabled", enabled},
                                          {"oscForwardingHost", "127.0.0.1"},
                                          {"oscForwardingPort", main.port()},
                                          {"oscBackupDestinations", nlohmann::json(backups)}}
                               .dump());
    }

    // One backup entry, an object with a host and a port.
    static nlohmann::json backup(const std::string& host, std::uint16_t port) {
        return {{"host", host}, {"port", port}};
    }

    // Starts the program; the iPad connected to it once it is ready.
    std::unique_ptr<endtoend::FramedConnection> start(ChildProcess::Environment environment = {}) {
        // Data and configuration under the test's folder, so the bridge reads the preferences
        // written above and leaves the user's own alone.
        environment.set["XDG_DATA_HOME"] = (folder.path() / "data").string();
        environment.set["XDG_CONFIG_HOME"] = (folder.path() / "config").string();
        // Without a display variable the bridge has no graphical session, and without a bus
        // address it has no session bus.
        environment.unset = {"DISPLAY", "WAYLAND_DISPLAY", "JOURNAL_STREAM",
                             "DBUS_SESSION_BUS_ADDRESS"};
        // In a test that starts more than once, this replaces the previous process, which has
        // already been stopped. The output also goes to bridge.log in the folder.
        bridge = std::make_unique<ChildProcess>(
            std::vector<std::string>{VARNELLO_BRIDGE_BINARY, "--headless", "--midi=jack"},
            environment, folder.path() / "bridge.log");
        // Up to 30 s for the ready line; on a timeout the caller gets nullptr and its ASSERT_NE
        // ends the test.
        if (!bridge->waitForOutput(std::string(testing::readyLineStart), 30s)) {
            ADD_FAILURE() << "not ready:\n" << bridge->output();
            return nullptr;
        }
        // The iPad port is read from the ready line, so the bridge can listen on any port.
        return endtoend::connectIPad(testing::readyPort(bridge->output()));
    }

    // Sends one OSC command; its acknowledgement's status and detail.
    static std::pair<std::string, std::string> cue(endtoend::FramedConnection& iPad,
                                                   const std::string& address) {
        // A fresh id per command lets the acknowledgement be matched to this command and no other.
        const std::string id = Uuid::random().text();
        if (!iPad.send(endtoend::oscCommandJson(id, address))) {
            return {"unsent", ""};
        }
        const auto answer = iPad.receive();
        // A reply carrying a different commandID also counts as unanswered, so a stray message
        // cannot pass as this cue's answer.
        if (!answer || (*answer)["body"].value("commandID", "") != id) {
            return {"unanswered", ""};
        }
        // For example {"accepted", ""}, or {"rejected", "OSC forwarding is disabled."} when
        // forwarding is off.
        return {(*answer)["body"].value("status", ""), (*answer)["body"].value("detail", "")};
    }

    // SIGTERM; the exit status, which must come within stopLimit.
    std::optional<int> stop() {
        // The clock starts before the signal, so stopLimit covers both the signal's delivery and
        // the shutdown.
        const auto sent = Clock::now();
        bridge->sendSignal(SIGTERM);
        // The wait of 20 s is longer than stopLimit. A slow stop therefore fails the expectation
        // below, but its exit status is still collected and checked.
        const auto status = bridge->waitForExit(20s);
        EXPECT_LT(Clock::now() - sent, stopLimit) << "the stop did not keep its time";
        return status;
    }

    static std::string line(const std::string& destination, const std::string& state) {
        return "OSC backup " + destination + " \u2014 " + state;
    }

    testing::TemporaryFolder folder;
    // Port 0 lets the system choose a free port, which writePreferences then reads back with
    // port().
    UdpReceiver main{"127.0.0.1", 0};
    std::unique_ptr<ChildProcess> bridge;
};

// Forty cues must each arrive once at the main receiver and at both backups, in order, while two
// unusable entries are skipped. With forwarding switched off, no cue goes anywhere.
TEST_F(OscBackupEndToEnd, MainAndBackupsGetEveryCueOnceAndNoneWithForwardingOff) {
    // The backups sit on other loopback addresses, so all three destinations can be told apart
    // even when their ports are equal.
    const UdpReceiver first("127.0.0.2", 0);
    const UdpReceiver second("127.0.0.3", 0);
    const std::string firstText = "127.0.0.2:" + std::to_string(first.port());
    const std::string secondText = "127.0.0.3:" + std::to_string(second.port());
    // Two entries the bridge cannot use beside them, each named once in the log.
    writePreferences({backup("127.0.0.2", first.port()), backup("studio mac", 53000),
                      backup("127.0.0.3", second.port()), 7});
    auto iPad = start();
    ASSERT_NE(iPad, nullptr);
    // Both backups must report "sending" before any cue, so no cue is sent before its destinations
    // are in use.
    ASSERT_TRUE(bridge->waitForOutput(line(firstText, "sending"), 10s)) << bridge->output();
    ASSERT_TRUE(bridge->waitForOutput(line(secondText, "sending"), 10s)) << bridge->output();

    constexpr int cues = 40;
    for (int n = 0; n < cues; ++n) {
        // Every cue is acknowledged before any datagram is read, so the reads below also show that
        // nothing was dropped while cues queued.
        ASSERT_EQ(cue(*iPad, "/cue/" + std::to_string(n)).first, "accepted") << n;
    }
    for (int n = 0; n < cues; ++n) {
        const auto atMain = main.receive();
        ASSERT_TRUE(atMain) << n;
        EXPECT_EQ(addressIn(*atMain), "/cue/" + std::to_string(n));
        // The optional byte vectors are compared whole: same bytes, and a missing datagram at a
        // backup fails the check.
        EXPECT_EQ(first.receive(), atMain) << n;
        EXPECT_EQ(second.receive(), atMain) << n;
    }

    // The switch is read with every command: off, nothing goes anywhere.
    writePreferences({backup("127.0.0.2", first.port()), backup("127.0.0.3", second.port())},
                     false);
    // The preferences are rewritten while the bridge runs, and the very next commands are refused.
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(cue(*iPad, "/off/" + std::to_string(n)),
                  (std::pair<std::string, std::string>{"rejected", "OSC forwarding is disabled."}));
    }
    // No receiver may get anything, from the refused cues or left over from the forty.
    for (const UdpReceiver* receiver : {static_cast<const UdpReceiver*>(&main), &first, &second}) {
        EXPECT_EQ(receiver->receive(300), std::nullopt) << "a datagram arrived";
    }
    EXPECT_EQ(stop(), 0) << bridge->output();
    const std::string log = bridge->output();
    // The entries are counted from 1: entry 2 is "studio mac" and entry 4 is the bare 7, and each
    // is reported once, not once per cue or per read.
    EXPECT_EQ(occurrences(log, "Backup destination 2 is ignored: Enter a valid host name or IP "
                               "address."),
              1U)
        << log;
    EXPECT_EQ(occurrences(log, "Backup destination 4 is ignored: A backup destination must be an "
                               "object with a host and a port."),
              1U)
        << log;
    // A backup's state line is written when the state changes, not on each send.
    EXPECT_EQ(occurrences(log, line(firstText, "sending")), 1U) << "logged per cue:\n" << log;
}

// A backup whose host name gives no address must not delay cues to the other destinations or delay
// the stop. This holds both when the lookup fails and when it never returns.
TEST_F(OscBackupEndToEnd, ABackupWithoutAnAddressHoldsNoCueAndNoStop) {
    const struct {
        const char* name;
        bool resolverHangs;
    } cases[] = {{"host not found", false}, {"lookup hangs", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new receiver each time through the loop, so no datagram from the first case is counted
        // in the second.
        const UdpReceiver other("127.0.0.2", 0);
        // The unresolvable backup comes first, so a lookup that blocks the sending path would also
        // hold back the second backup.
        writePreferences({backup("nohost.invalid", 9000), backup("127.0.0.2", other.port())});
        // The shim creates this file when the lookup starts, so the test knows the lookup is in
        // progress before it sends cues.
        const auto lookupBegan = folder.path() / "lookup-began";
        ChildProcess::Environment environment;
        if (c.resolverHangs) {
            // Existing sanitizer options are kept, with ':' joining them to the new one.
            const char* asan = std::getenv("ASAN_OPTIONS");
            // The shim comes before the sanitizer runtime in the load order.
            environment.set["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") +
                                              (asan != nullptr ? ":" : "") +
                                              "verify_asan_link_order=0";
            environment.set["LD_PRELOAD"] = VARNELLO_BLOCKING_LOOKUP_SHIM;
            environment.set["VARNELLO_BLOCKED_LOOKUP_MARK"] = lookupBegan.string();
        }
        // Only the hanging case carries the preload; the other case starts with the plain
        // environment.
        auto iPad = start(environment);
        ASSERT_NE(iPad, nullptr);
        const std::string otherText = "127.0.0.2:" + std::to_string(other.port());
        ASSERT_TRUE(bridge->waitForOutput(line(otherText, "sending"), 10s)) << bridge->output();
        const std::string notFound =
            line("nohost.invalid:9000",
                 "not resolved: Could not find OSC host \u2018nohost.invalid\u2019.");
        // In the hanging case no "not resolved" line ever comes, so the mark file is the only sign
        // that the lookup has started.
        if (c.resolverHangs) {
            const auto deadline = Clock::now() + 10s;
            while (!std::filesystem::exists(lookupBegan) && Clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_TRUE(std::filesystem::exists(lookupBegan)) << bridge->output();
        } else {
            ASSERT_TRUE(bridge->waitForOutput(notFound, 30s)) << bridge->output();
        }

        // Each cue must reach both working destinations before the next one is sent, while the
        // lookup is failed or still hanging.
        for (int n = 0; n < 20; ++n) {
            ASSERT_EQ(cue(*iPad, "/cue/" + std::to_string(n)).first, "accepted") << n;
            ASSERT_TRUE(main.receive()) << n;
            ASSERT_TRUE(other.receive()) << n;
        }
        // The iPad connection is closed before the stop, so the bridge ends with no client
        // attached.
        iPad.reset();
        EXPECT_EQ(stop(), 0) << bridge->output();
        // The failure is logged once when the lookup fails, and never while it hangs.
        EXPECT_EQ(occurrences(bridge->output(), notFound), c.resolverHangs ? 0U : 1U)
            << bridge->output();
        // The mark is removed so that a later pass cannot see a stale file.
        std::filesystem::remove(lookupBegan);
    }
}

// A backup port with nothing listening turns into one "last send failed" line. Cues keep reaching
// the main destination meanwhile. Once a receiver listens on that port again, the state returns to
// "sending", and each change is logged once.
TEST_F(OscBackupEndToEnd, ABackupThatIsNotListeningShowsTheSendErrorOnceAndComesBack) {
    // The receiver is a temporary that lasts only for this line; its port is then used as one that
    // nothing is bound to.
    const std::uint16_t freePort = UdpReceiver("127.0.0.1", 0).port();
    const std::string refusing = "127.0.0.1:" + std::to_string(freePort);
    // Only this one backup is configured, next to the main destination.
    writePreferences({backup("127.0.0.1", freePort)});
    auto iPad = start();
    ASSERT_NE(iPad, nullptr);
    ASSERT_TRUE(bridge->waitForOutput(line(refusing, "sending"), 10s)) << bridge->output();
    const std::string failed =
        line(refusing, "last send failed: Could not send the OSC message over UDP (errno 111).");

    // The port unreachable report comes back after a cue; the next send reads it.
    int cues = 0;
    // At most 20 cues, each followed by a short pause, until the failure shows in the log.
    for (; cues < 20 && occurrences(bridge->output(), failed) == 0; ++cues) {
        ASSERT_EQ(cue(*iPad, "/cue/" + std::to_string(cues)).first, "accepted");
        std::this_thread::sleep_for(20ms);
    }
    // Exactly one line, although several cues may have gone out after the first refusal.
    ASSERT_EQ(occurrences(bridge->output(), failed), 1U) << bridge->output();
    // Ten more cues must not log the failure again; cues keeps counting them for the main receiver
    // check below.
    for (int n = 0; n < 10; ++n, ++cues) {
        ASSERT_EQ(cue(*iPad, "/more/" + std::to_string(n)).first, "accepted");
    }
    // The main destination got every cue from both loops, in spite of the failing backup.
    for (int n = 0; n < cues; ++n) {
        ASSERT_TRUE(main.receive()) << "the main destination missed cue " << n;
    }

    // Its program listens again: the next cue reaches it, and the state is back.
    const UdpReceiver back("127.0.0.1", freePort);
    // Two cues are sent but only one datagram is required below, because the first send after the
    // refusals may still read a pending error.
    ASSERT_EQ(cue(*iPad, "/back/1").first, "accepted");
    ASSERT_EQ(cue(*iPad, "/back/2").first, "accepted");
    EXPECT_TRUE(back.receive());
    // This line is already in the log from start-up, so this wait passes at once. The loop below
    // is what waits for a second occurrence.
    ASSERT_TRUE(bridge->waitForOutput(line(refusing, "sending"), 5s));
    const auto deadline = Clock::now() + 5s;
    while (occurrences(bridge->output(), line(refusing, "sending")) < 2 &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    iPad.reset();
    EXPECT_EQ(stop(), 0);
    const std::string log = bridge->output();
    // Two "sending" lines: one at start-up and one after the backup came back.
    EXPECT_EQ(occurrences(log, line(refusing, "sending")), 2U) << log;
    EXPECT_EQ(occurrences(log, failed), 1U) << log;
}

} // namespace
} // namespace varnello
