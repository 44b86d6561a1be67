#pragma once

#include "support/BoundedCommand.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <unistd.h>

extern char** environ;

namespace varnello::test {

// A jackd on the dummy driver under a name of its own, so that the session's
// shared server is never touched, with this process's JACK clients pointed at
// it while the object lives. JACK frees a name's place only when a server of
// that name starts again or ends cleanly, so the name is fixed per test. Under
// `timeout`, stopped by its pid however the test ends.
class OwnJackServer {
public:
    explicit OwnJackServer(std::string name) : name_(std::move(name)) {
        if (const char* previous = std::getenv("JACK_DEFAULT_SERVER")) {
            previous_ = previous;
        }
        ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    }
    ~OwnJackServer() {
        stop();
        if (previous_) {
            ::setenv("JACK_DEFAULT_SERVER", previous_->c_str(), 1);
        } else {
            ::unsetenv("JACK_DEFAULT_SERVER");
        }
    }
    OwnJackServer(const OwnJackServer&) = delete;
    OwnJackServer& operator=(const OwnJackServer&) = delete;

    // False when jackd could not be started.
    bool start() {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // timeout passes the SIGTERM of stop on to jackd.
        const char* arguments[] = {"timeout", "120", "jackd", "-n", name_.c_str(), "-r",   "-d",
                                   "dummy",   "-r",  "48000", "-p", "256",         nullptr};
        const int spawned = posix_spawnp(&pid_, "timeout", &actions, nullptr,
                                         const_cast<char* const*>(arguments), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
        }
        return spawned == 0;
    }

    // Ends it with SIGTERM (a clean end frees its name), and reaps it.
    void stop() {
        testing::stopChild(pid_, std::chrono::seconds(10));
        pid_ = -1;
    }

    const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
    std::optional<std::string> previous_;
    pid_t pid_ = -1;
};

} // namespace varnello::test
