#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace varnello::test {

// A jackd of a test's own on the dummy driver, under a fixed name of its own so
// that the session's shared server is never touched, and under a time limit
// (timeout(1), whose one child is jackd). Signalled and stopped by its pid.
// JACK keeps room for eight servers' names and frees a name's place only when
// that name comes back or its server ends cleanly: so the name is fixed per
// test, and every server but one killed on purpose is ended with SIGTERM.
class TestJackServer {
public:
    TestJackServer(std::string name, int periodFrames);
    // Ends a server that still runs (it is thawed first).
    ~TestJackServer();

    TestJackServer(const TestJackServer&) = delete;
    TestJackServer& operator=(const TestJackServer&) = delete;

    const std::string& name() const noexcept { return name_; }
    // False when jackd could not be started, or did not answer within 10 s.
    bool start();
    // SIGTERM; false when it has not ended within a few seconds (it is killed then).
    bool stop();
    // No more cycles: what a client queues stays queued.
    void freeze();
    void thaw();
    // The server dies without a word, as in a crash.
    bool kill();
    bool running() const noexcept { return wrapper_ > 0; }

private:
    bool end(int signal);

    std::string name_;
    int periodFrames_;
    pid_t wrapper_ = -1; // timeout(1)
    pid_t jackd_ = -1;
};

// Points this process's JACK clients at the named server while it lives.
class DefaultJackServer {
public:
    explicit DefaultJackServer(const std::string& name);
    ~DefaultJackServer();
    DefaultJackServer(const DefaultJackServer&) = delete;
    DefaultJackServer& operator=(const DefaultJackServer&) = delete;

private:
    std::optional<std::string> previous_;
};

} // namespace varnello::test
