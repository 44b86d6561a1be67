/*
 * Checks the notifier against a real Unix datagram socket bound in a temporary folder, so each
 * message it sends can be read back as one datagram. The first test points NOTIFY_SOCKET at that
 * socket through a scoped environment, then calls status, ready, watchdog and stopping in turn and
 * expects one datagram per call holding its assignment text. The second test builds a fresh
 * notifier for each mix of NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and compares the watchdog
 * timeout it reports.
 */
#include "support/SystemdServiceNotifier.h"

#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace varnello {
namespace {

using namespace std::chrono_literals;

// A datagram socket where systemd's notify socket would be.
class NotifySocket {
public:
    // Binds a datagram socket to the given path; bound() reports whether bind succeeded, so the
    // test stops early instead of waiting on a socket nothing can reach.
    explicit NotifySocket(const std::filesystem::path& path) {
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() { ::close(socket_); }

    bool bound() const { return bound_; }

    // The next datagram, or nothing within a second.
    std::optional<std::string> receive() {
        pollfd descriptor{socket_, POLLIN, 0};
        // Anything but exactly one ready descriptor, including the 1000 millisecond timeout,
        // counts as no datagram, so a missing message fails the expectation after a second instead
        // of hanging the test.
        if (::poll(&descriptor, 1, 1000) != 1) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
        // One recv takes one whole datagram of up to 4096 bytes; the returned length, not a
        // terminator, sets the string's size.
        return got < 0 ? std::nullopt : std::optional(std::string(buffer, std::size_t(got)));
    }

private:
    int socket_ = -1;
    bool bound_ = false;
};

TEST(SystemdServiceNotifierTest, EachCallIsOneDatagramOnTheNotifySocket) {
    testing::TemporaryFolder folder;
    NotifySocket socket(folder.path() / "notify");
    ASSERT_TRUE(socket.bound());
    testing::ScopedEnvironment environment;
    environment.set("NOTIFY_SOCKET", (folder.path() / "notify").c_str());
    // Created after NOTIFY_SOCKET is set, the same order the second test uses for every row.
    SystemdServiceNotifier notifier;
    notifier.status("Beschikbaar via wifi (TCP 40123)");
    EXPECT_EQ(socket.receive(), "STATUS=Beschikbaar via wifi (TCP 40123)");
    // A line break would end the status early and read the rest as another assignment.
    notifier.status("Network error: first\nREADY=1");
    // The line break arrives as a space, so the whole text stays one STATUS assignment.
    EXPECT_EQ(socket.receive(), "STATUS=Network error: first READY=1");
    notifier.ready();
    EXPECT_EQ(socket.receive(), "READY=1");
    notifier.watchdog();
    EXPECT_EQ(socket.receive(), "WATCHDOG=1");
    notifier.stopping();
    EXPECT_EQ(socket.receive(), "STOPPING=1");
}

TEST(SystemdServiceNotifierTest, WatchdogTimeoutOnlyWhenSystemdWatchesThisProcess) {
    const std::string self = std::to_string(::getpid());
    // A nullptr entry marks a variable that is absent. 90000000 microseconds gives 90s; a
    // WATCHDOG_PID naming this process still gives a timeout while pid 1 gives none, and a zero,
    // non-numeric or absent WATCHDOG_USEC, or no NOTIFY_SOCKET, gives none as well.
    const struct {
        const char* notifySocket;
        const char* usec;
        const char* pid;
        std::optional<std::chrono::microseconds> timeout;
    } cases[] = {
        {"/run/user/0/systemd/notify", "90000000", nullptr, 90s},
        {"/run/user/0/systemd/notify", "1000000", self.c_str(), 1s},
        {"/run/user/0/systemd/notify", "1000000", "1", std::nullopt},
        {"/run/user/0/systemd/notify", "0", nullptr, std::nullopt},
        {"/run/user/0/systemd/notify", "soon", nullptr, std::nullopt},
        {"/run/user/0/systemd/notify", nullptr, nullptr, std::nullopt},
        {nullptr, "1000000", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each row gets its own ScopedEnvironment and its own notifier.
        testing::ScopedEnvironment environment;
        environment.set("NOTIFY_SOCKET", c.notifySocket);
        environment.set("WATCHDOG_USEC", c.usec);
        environment.set("WATCHDOG_PID", c.pid);
        EXPECT_EQ(SystemdServiceNotifier().watchdogTimeout(), c.timeout)
            << (c.usec ? c.usec : "(no WATCHDOG_USEC)");
    }
}

} // namespace
} // namespace varnello
