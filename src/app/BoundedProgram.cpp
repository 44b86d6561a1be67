/*
 * Runs a command with its standard output on a pipe and reads that pipe until it ends or the
 * deadline passes. It then checks for the child's exit until the same deadline, and kills and
 * reaps the child if it is still running.
 */
#include "app/BoundedProgram.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnello {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t outputLimit = 1024 * 1024;

} // namespace

ProgramResult runBoundedProgram(const std::vector<std::string>& command,
                                std::chrono::milliseconds limit) {
    ProgramResult result;
    int pipeEnds[2];
    // Both pipe ends are close-on-exec so they do not leak into other spawned programs. The child
    // still gets the write end as its standard output, because the dup2 copy does not carry that
    // flag. An empty command returns with started false.
    if (command.empty() || ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return result;
    }
    // posix_spawnp takes mutable char pointers, so the strings are copied, and the array ends with
    // the null pointer the call requires.
    std::vector<std::string> texts = command;
    std::vector<char*> arguments;
    for (auto& text : texts) {
        arguments.push_back(text.data());
    }
    arguments.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    const int output = pipeEnds[0];
    if (spawned != 0) {
        ::close(output);
        return result;
    }
    result.started = true;
    // Until the output ends (the program and whatever it started have closed it) or
    // the time is up.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd descriptor{output, POLLIN, 0};
        // A timeout or an interrupted poll loops back and recomputes the time left, so waiting
        // never runs past the deadline.
        const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t got = ::read(output, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        // Reading continues once the limit is reached and later chunks are dropped, so a program
        // that keeps writing does not block on a full pipe.
        if (result.output.size() < outputLimit) {
            result.output.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(output);
    int status = 0;
    // Once output has ended, the child gets what remains of the same deadline to exit, checked
    // every 10 ms.
    pid_t ended = ::waitpid(pid, &status, WNOHANG);
    while (ended == 0 && Clock::now() < deadline) {
        ::usleep(10'000);
        ended = ::waitpid(pid, &status, WNOHANG);
    }
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        result.timedOut = true;
        return result;
    }
    // A program ended by a signal, or a failed waitpid, leaves status empty.
    if (ended == pid && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

} // namespace varnello
