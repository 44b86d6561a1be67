// The real program under a service manager's eye: what it tells the notify
// socket (readiness, state, watchdog, stopping), and a stop that keeps its time
// while a name lookup hangs on the server queue.

#include "ChildProcess.h"
#include "HeldPort.h"
#include "RealBridge.h"
#include "support/TemporaryFolder.h"
#include "support/Uuid.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;

// A datagram socket standing in for systemd's notify socket: collects every
// message on its own thread, and calls `onMessage` there as each arrives.
class NotifySocket {
public:
    // Binds a Unix datagram socket at `path` and starts the reader thread. If the bind fails,
    // `bound_` stays false and nothing can ever arrive, so every test asserts `bound()` before it
    // starts the bridge.
    NotifySocket(const std::filesystem::path& path,
                 std::function<void(const std::string&)> onMessage)
        : path_(path), onMessage_(std::move(onMessage)) {
        // SOCK_CLOEXEC keeps this descriptor out of the bridge the test launches; the child
        // reaches the socket only by the path it gets in NOTIFY_SOCKET.
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // The reader starts last, once `socket_`, `onMessage_` and `bound_` are set, because it
        // reads them from its own thread straight away.
        reader_ = std::thread([this] { read(); });
    }

    // The reader checks `stopping_` after each poll, which waits at most 50 ms. The join therefore
    // waits about one poll, plus any `onMessage` call still running. The socket is closed only
    // after the thread has stopped using it.
    ~NotifySocket() {
        stopping_ = true;
        reader_.join();
        ::close(socket_);
    }

    // Copying is deleted because the reader thread holds `this`; a copy would share the descriptor
    // and the thread with the original.
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }

    // Returns a copy taken under the lock, so the test thread can read it while the reader keeps
    // appending.
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    // Counts whole, exact messages only: "WATCHDOG=1" matches itself, but not "WATCHDOG=1 " or
    // "WATCHDOG=10".
    std::size_t count(const std::string& text) {
        const auto all = messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
    }

    // Every message that starts with `prefix`, in order.
    std::vector<std::string> startingWith(const std::string& prefix) {
        // Matches on the prefix only, so "STATUS=" picks up every state line whatever follows the
        // '='.
        std::vector<std::string> found;
        for (const auto& message : messages()) {
            if (message.rfind(prefix, 0) == 0) {
                found.push_back(message);
            }
        }
        return found;
    }

    // Checks every 10 ms until `text` has been received at least once. A message that arrived
    // before the call already satisfies it, so `await` cannot tell an old message from a new one.
    bool await(const std::string& text, std::chrono::milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        while (count(text) == 0) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    void read() {
        while (!stopping_) {
            pollfd descriptor{socket_, POLLIN, 0};
            // A timeout or a poll error just loops back, so `stopping_` is checked at least every
            // 50 ms.
            if (::poll(&descriptor, 1, 50) != 1) {
                continue;
            }
            // On a datagram socket, recv cuts a datagram longer than 4096 bytes to the buffer's
            // size and drops the rest.
            char buffer[4096];
            const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
            // An empty datagram or a receive error adds no message.
            if (got <= 0) {
                continue;
            }
            // One datagram may carry several assignments, one per line.
            std::string datagram(buffer, static_cast<std::size_t>(got));
            // Splitting works like this: "READY=1\nSTATUS=x" gives two messages. A trailing
            // newline adds no empty message, because `start` then equals the size and the loop
            // ends. "a\n\nb" does give an empty message between "a" and "b".
            std::size_t start = 0;
            while (start < datagram.size()) {
                auto end = datagram.find('\n', start);
                if (end == std::string::npos) {
                    end = datagram.size();
                }
                const std::string message = datagram.substr(start, end - start);
                start = end + 1;
                // The callback runs on the reader thread before the message is stored. So `await`
                // and `count` see a message only after its callback has returned, which lets the
                // first test read the log as READY=1 arrives.
                if (onMessage_) {
                    onMessage_(message);
                }
                std::lock_guard lock(mutex_);
                messages_.push_back(message);
            }
        }
    }

    std::filesystem::path path_;
    std::function<void(const std::string&)> onMessage_;
    int socket_ = -1;
    bool bound_ = false;
    // Atomic because the destructor writes it on the test thread while `read` polls it on the
    // reader thread.
    std::atomic<bool> stopping_ = false;
    std::thread reader_;
    // Guards only `messages_`; the callback is called outside it.
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// A std::string copy of the start of the ready line, so `find` can look for it in the log file.
const std::string readyLine(testing::readyLineStart);
// The server's stop grace and what the program may take beyond it.
constexpr auto stopGrace = 2s;
// The tests require SIGTERM-to-exit to take less than stopGrace + stopMargin, which is 4 s.
constexpr auto stopMargin = 2s;

class ServiceSupervisionTest : public ::testing::Test {
protected:
    // Every test here starts the bridge with --midi=jack, so without the JACK server variable the
    // whole test is skipped before its body runs.
    void SetUp() override {
        if (std::getenv("VARNELLO_TEST_JACK") == nullptr) {
            GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
        }
    }

    // Under systemd with a watchdog of `watchdog`, logging to standard error.
    ChildProcess::Environment supervised(std::chrono::microseconds watchdog) const {
        // WATCHDOG_USEC is in microseconds: supervised(1s) passes "1000000".
        return ChildProcess::Environment{
            {{"XDG_DATA_HOME", (folder.path() / "data").string()},
             {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
             {"NOTIFY_SOCKET", notifyPath.string()},
             {"WATCHDOG_USEC", std::to_string(watchdog.count())}},
            {"DISPLAY", "WAYLAND_DISPLAY", "JOURNAL_STREAM", "WATCHDOG_PID"}};
    }

    // The program always starts headless on JACK, and `options` go after the fixed flags. Its
    // output goes to `logFile`, which the first test reads while READY=1 arrives.
    std::unique_ptr<ChildProcess> start(const ChildProcess::Environment& environment,
                                        std::vector<std::string> options = {}) {
        std::vector<std::string> command{VARNELLO_BRIDGE_BINARY, "--headless", "--midi=jack"};
        command.insert(command.end(), options.begin(), options.end());
        return std::make_unique<ChildProcess>(command, environment, logFile);
    }

    static std::uint16_t portIn(const std::string& log) { return testing::readyPort(log); }

    // SIGTERM, then the exit status and how long the program took to end.
    static std::pair<std::optional<int>, std::chrono::milliseconds>
    terminate(ChildProcess& bridge) {
        // The clock starts just before the signal. The 20 s wait is far beyond stopGrace +
        // stopMargin, so a slow stop gets measured against the limit under test instead of being
        // cut off at it.
        const auto sent = Clock::now();
        bridge.sendSignal(SIGTERM);
        const auto status = bridge.waitForExit(20s);
        return {status, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent)};
    }

    // Members are initialised in declaration order: `folder` must come first because `notifyPath`
    // and `logFile` are built from `folder.path()`.
    testing::TemporaryFolder folder;
    std::filesystem::path notifyPath = folder.path() / "notify";
    std::filesystem::path logFile = folder.path() / "bridge.log";
};

TEST_F(ServiceSupervisionTest, TellsReadinessStateWatchdogAndStopping) {
    // Incremented on the reader thread inside the callback and read on the test thread, so it is
    // atomic.
    std::atomic<int> readyBeforeLogLine = 0;
    NotifySocket notify(notifyPath, [&](const std::string& message) {
        // Read when the message arrives: the log line must already be written.
        if (message == "READY=1" &&
            testing::readFile(logFile).find(readyLine) == std::string::npos) {
            ++readyBeforeLogLine;
        }
    });
    ASSERT_TRUE(notify.bound());
    auto bridge = start(supervised(1s));
    ASSERT_TRUE(notify.await("READY=1", 30s)) << bridge->output();
    EXPECT_EQ(readyBeforeLogLine.load(), 0) << "READY=1 came before " << readyLine;
    const auto port = portIn(bridge->output());
    ASSERT_NE(port, 0) << bridge->output();

    // A time-out of 1 s asks for a call every half second: about 10 in 5 s.
    const auto before = notify.count("WATCHDOG=1");
    // `before` removes the watchdog calls made during start-up. The bounds of 6 to 20 allow room
    // for scheduling around the expected 10.
    std::this_thread::sleep_for(5s);
    const auto calls = notify.count("WATCHDOG=1") - before;
    EXPECT_GE(calls, 6u);
    EXPECT_LE(calls, 20u);

    const auto [status, took] = terminate(*bridge);
    EXPECT_EQ(status, 0) << bridge->output();
    EXPECT_LT(took, stopGrace + stopMargin);
    std::printf("SIGTERM to exit: %lld ms\n", static_cast<long long>(took.count()));
    // STOPPING=1 may still be in flight when the process has been reaped, so the test waits up to
    // 2 s for it.
    EXPECT_TRUE(notify.await("STOPPING=1", 2s));
    EXPECT_EQ(notify.count("READY=1"), 1u);
    // The state lines must come in order: the start-up state first, then the serving state naming
    // the same port that the log's ready line gave.
    const auto statuses = notify.startingWith("STATUS=");
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], "STATUS=Starten…");
    EXPECT_EQ(statuses[1], "STATUS=Beschikbaar via wifi (TCP " + std::to_string(port) + ")");
}

// Regression: with its fixed port taken the bridge never said READY=1, so systemd
// timed out its start and restarted it in a loop.
TEST_F(ServiceSupervisionTest, ATakenFixedPortIsReadyWithItsStateAndServedOnceFree) {
    // With no callback, `read` only stores each message.
    NotifySocket notify(notifyPath, nullptr);
    ASSERT_TRUE(notify.bound());
    // The held port is passed to the bridge with --port, so the bridge's listen fails with
    // "Address already in use" until the port is released.
    auto taken = std::make_unique<testing::HeldPort>();
    const std::uint16_t port = taken->port();
    auto bridge = start(supervised(10s), {"--port", std::to_string(port)});
    ASSERT_TRUE(notify.await("READY=1", 30s)) << bridge->output();
    const std::string takenStatus = "STATUS=Waiting for network: Address already in use: TCP " +
                                    std::to_string(port) +
                                    " is held by another program; trying again every 2 seconds";
    // The state line must come immediately before READY=1. The ASSERT_NE rules out READY=1 being
    // the first message, in which case `ready - 1` would point before the start.
    const auto told = notify.messages();
    const auto ready = std::find(told.begin(), told.end(), "READY=1");
    ASSERT_NE(ready, told.begin());
    EXPECT_EQ(*(ready - 1), takenStatus) << "the state goes with READY=1";

    // Releasing the port starts the timer. Connections are tried every 20 ms for up to 10 s; the
    // bridge retries every 2 s, per its state line. Each failed `connectIPad` result is dropped at
    // the end of the loop body.
    taken.reset();
    const auto freed = Clock::now();
    const auto deadline = freed + 10s;
    bool served = false;
    while (!served && Clock::now() < deadline) {
        auto iPad = endtoend::connectIPad(port);
        served = iPad != nullptr;
        if (!served) {
            std::this_thread::sleep_for(20ms);
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - freed);
    ASSERT_TRUE(served) << bridge->output();
    std::printf("port freed to an iPad served on it: %lld ms\n",
                static_cast<long long>(took.count()));
    EXPECT_TRUE(notify.await("STATUS=Beschikbaar via wifi (TCP " + std::to_string(port) + ")", 5s));
    EXPECT_EQ(notify.count("READY=1"), 1u);
    // The bridge retries every 2 s while the port is held, yet the state line must have been sent
    // only once.
    EXPECT_EQ(notify.count(takenStatus), 1u) << "each retry is no new state";

    const auto [status, stopTook] = terminate(*bridge);
    EXPECT_EQ(status, 0) << bridge->output();
}

TEST_F(ServiceSupervisionTest, StopKeepsItsTimeWhileANameLookupHangs) {
    // OSC forwarding goes to a host in the .invalid domain. The first cue makes the bridge look
    // that name up, and the preloaded shim makes the lookup block.
    testing::writeFile(folder.path() / "config" / "TessaroBridge" / "preferences.json",
                       R"({"oscForwardingEnabled": true, "oscForwardingHost": "stage.invalid",)"
                       R"( "oscForwardingPort": 9})");
    NotifySocket notify(notifyPath, nullptr);
    ASSERT_TRUE(notify.bound());
    const auto lookupBegan = folder.path() / "lookup-began";
    auto environment = supervised(1s);
    std::string asanOptions = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // The shim comes before the sanitizer runtime in the load order.
    asanOptions += (asanOptions.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    // The shim comes from the build. It creates the file at `lookupBegan` once a lookup starts
    // blocking, and the test polls for that file below.
    environment.set["LD_PRELOAD"] = VARNELLO_BLOCKING_LOOKUP_SHIM;
    environment.set["VARNELLO_BLOCKED_LOOKUP_MARK"] = lookupBegan.string();
    environment.set["ASAN_OPTIONS"] = asanOptions;
    auto bridge = start(environment);
    ASSERT_TRUE(notify.await("READY=1", 30s)) << bridge->output();
    const auto port = portIn(bridge->output());
    ASSERT_NE(port, 0) << bridge->output();

    auto iPad = endtoend::connectIPad(port);
    ASSERT_NE(iPad, nullptr);
    // A single OSC command is enough to start the blocking lookup on the server queue.
    ASSERT_TRUE(iPad->send(endtoend::oscCommandJson(Uuid::random().text(), "/hangs")));
    const auto deadline = Clock::now() + 10s;
    while (!std::filesystem::exists(lookupBegan) && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(lookupBegan)) << bridge->output();

    // The queue is stuck: its watchdog calls stop, and systemd would restart it.
    std::this_thread::sleep_for(600ms);
    // After a 600 ms settle, a 1 s watchdog would normally bring about six calls in 3 s. Requiring
    // no new call shows that pings stop while the queue is stuck.
    const auto callsWhenStuck = notify.count("WATCHDOG=1");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(notify.count("WATCHDOG=1"), callsWhenStuck);

    // Even with the lookup still blocked, the stop must stay under 4 s and exit with status 0.
    const auto [status, took] = terminate(*bridge);
    EXPECT_EQ(status, 0) << bridge->output();
    EXPECT_LT(took, stopGrace + stopMargin);
    std::printf("SIGTERM to exit with a hanging lookup: %lld ms\n",
                static_cast<long long>(took.count()));
    EXPECT_TRUE(notify.await("STOPPING=1", 2s));
    EXPECT_NE(bridge->output().find("lifecycle: Stopping on SIGTERM."), std::string::npos);
    EXPECT_NE(bridge->output().find("Varnello Bridge exits without waiting for it."),
              std::string::npos)
        << bridge->output();
}

} // namespace
} // namespace varnello
