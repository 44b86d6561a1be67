/*
 * Starts and stops a test's own jackd. start spawns timeout(1) running jackd on the dummy driver,
 * finds jackd's pid among the wrapper's children in /proc, and then opens probe clients until the
 * named server accepts one. stop, kill and the destructor all go through end, which signals jackd
 * (or the wrapper while jackd's pid is unknown), reaps the wrapper, and sends SIGKILL after five
 * seconds. freeze and thaw send SIGSTOP and SIGCONT to jackd alone. DefaultJackServer sets
 * JACK_DEFAULT_SERVER while it lives, then puts back the previous value or unsets it.
 */
#include "TestJackServer.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace varnello::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reaps `pid` if it ended within `limit`.
bool reapedWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        // ECHILD counts as reaped: there is no such child left to wait for, for example because it
        // was already reaped.
        if (result == pid || (result < 0 && errno == ECHILD)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// Whether a client can be opened on the named server now.
bool answers(const std::string& name) {
    jack_status_t status{};
    // JackNoStartServer keeps the probe from launching a server of its own; JackServerName makes
    // the last argument the server it asks for.
    jack_client_t* client = jack_client_open(
        "varnello-test-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
        &status, name.c_str());
    if (client == nullptr) {
        return false;
    }
    jack_client_close(client);
    return true;
}

} // namespace

TestJackServer::TestJackServer(std::string name, int periodFrames)
    : name_(std::move(name)), periodFrames_(periodFrames) {}

TestJackServer::~TestJackServer() {
    // A stopped process does not act on SIGTERM until it is continued, so a frozen server is
    // thawed first to let it end cleanly.
    if (running()) {
        thaw();
        end(SIGTERM);
    }
}

bool TestJackServer::start() {
    const std::string period = std::to_string(periodFrames_);
    // Absolute paths are needed because posix_spawn, unlike posix_spawnp, does not search PATH.
    std::vector<std::string> arguments = {"/usr/bin/timeout",
                                          "120",
                                          "/usr/bin/jackd",
                                          "-n",
                                          name_,
                                          "-r",
                                          "-d",
                                          "dummy",
                                          "-r",
                                          "48000",
                                          "-p",
                                          period};
    // The pointers point into arguments, which outlives the spawn call below.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&wrapper_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        wrapper_ = -1;
        return false;
    }
    // Lists the pids of the wrapper's children; timeout has one, jackd, once it has forked.
    const std::string children =
        "/proc/" + std::to_string(wrapper_) + "/task/" + std::to_string(wrapper_) + "/children";
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && jackd_ < 0) {
        std::ifstream list(children);
        // The file is empty until the fork happens. A failed read leaves 0 in jackd_, so it is set
        // back to -1 to keep the loop going.
        if (!(list >> jackd_)) {
            jackd_ = -1;
            std::this_thread::sleep_for(5ms);
        }
    }
    // Shares the 10 s deadline with the search above and is skipped when jackd never appeared.
    while (jackd_ > 0 && Clock::now() < deadline) {
        if (answers(name_)) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // The wrapper still runs here and running() stays true, so stop or the destructor ends it.
    return false;
}

bool TestJackServer::stop() {
    return end(SIGTERM);
}

void TestJackServer::freeze() {
    ::kill(jackd_, SIGSTOP);
}

void TestJackServer::thaw() {
    ::kill(jackd_, SIGCONT);
}

bool TestJackServer::kill() {
    return end(SIGKILL);
}

bool TestJackServer::end(int signal) {
    if (!running()) {
        return true;
    }
    // jackd gets the signal itself so that it can end cleanly and free its name; timeout then
    // exits with it.
    if (jackd_ > 0) {
        ::kill(jackd_, signal);
    } else {
        ::kill(wrapper_, signal);
    }
    // timeout(1) ends with its child.
    const bool ended = reapedWithin(wrapper_, 5s);
    if (!ended) {
        ::kill(jackd_ > 0 ? jackd_ : wrapper_, SIGKILL);
        ::kill(wrapper_, SIGKILL);
        // The result is ignored: the return value reports only whether the first signal ended the
        // server.
        reapedWithin(wrapper_, 5s);
    }
    // Cleared in every case, so running() is false afterwards and a second end returns true at
    // once.
    wrapper_ = -1;
    jackd_ = -1;
    return ended;
}

DefaultJackServer::DefaultJackServer(const std::string& name) {
    if (const char* previous = std::getenv("JACK_DEFAULT_SERVER")) {
        previous_ = previous;
    }
    ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
}

DefaultJackServer::~DefaultJackServer() {
    if (previous_) {
        ::setenv("JACK_DEFAULT_SERVER", previous_->c_str(), 1);
    } else {
        ::unsetenv("JACK_DEFAULT_SERVER");
    }
}

} // namespace varnello::test
