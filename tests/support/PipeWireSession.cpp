/*
 * Runs a private D-Bus session bus, PipeWire and WirePlumber as child processes whose sockets live
 * in the session's runtime folder. start brings up the bus once, then PipeWire and WirePlumber;
 * stopPipeWire and startPipeWire restart just those two while the bus stays. Each child runs under
 * `timeout`, with this process's environment pointed at the runtime folder and bus, and appends
 * its output to a log that output() gathers. Readiness is judged by polling up to startLimit,
 * either for a socket file or for a pw-cli listing.
 */
#include "support/PipeWireSession.h"

#include "support/BoundedCommand.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace varnello::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds startLimit{10};

// Tries each colon-separated folder of PATH, or /usr/bin:/bin when PATH is unset. The loop runs
// through start == size so that a trailing colon still yields a last, empty entry. For /a:/b it
// checks /a/program, then /b/program, and stops when start passes the end.
bool inPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        const auto end = std::min(folders.find(':', start), folders.size());
        const auto candidate = folders.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Polls every 50 ms until `condition` holds or startLimit has passed.
template <typename Condition> bool waitUntil(Condition condition) {
    const auto deadline = Clock::now() + startLimit;
    while (Clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

PipeWireSession::PipeWireSession(std::filesystem::path folder)
    : folder_(std::move(folder)), runtime_(folder_ / "pipewire-runtime") {
    std::filesystem::create_directories(runtime_);
    // The daemons want their runtime folder private.
    ::chmod(runtime_.c_str(), 0700);
}

PipeWireSession::~PipeWireSession() {
    // PipeWire and WirePlumber are stopped before the bus they were given.
    stopPipeWire();
    stopChild(bus_, std::chrono::seconds(5));
}

bool PipeWireSession::installed() {
    return inPath("pipewire") && inPath("wireplumber") && inPath("pw-jack") && inPath("pw-cli") &&
           inPath("dbus-daemon");
}

std::map<std::string, std::string> PipeWireSession::environment() const {
    return {{"XDG_RUNTIME_DIR", runtime_.string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "bus").string()}};
}

pid_t PipeWireSession::spawn(const std::vector<std::string>& command,
                             const std::string& outputName) {
    // The environment of this process, with the session's own folder and bus.
    const auto own = environment();
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        const auto name = text.substr(0, text.find('='));
        // Variables the session sets are replaced rather than duplicated, and PIPEWIRE_REMOTE and
        // PIPEWIRE_RUNTIME_DIR are not passed on at all.
        if (!own.contains(name) && name != "PIPEWIRE_REMOTE" && name != "PIPEWIRE_RUNTIME_DIR") {
            variables.push_back(text);
        }
    }
    for (const auto& [name, value] : own) {
        variables.push_back(name + "=" + value);
    }
    // These pointer arrays point into `variables` and `texts`, which must stay unchanged until
    // posix_spawnp returns.
    std::vector<char*> environmentPointers;
    for (auto& variable : variables) {
        environmentPointers.push_back(variable.data());
    }
    environmentPointers.push_back(nullptr);
    // timeout passes the SIGTERM of stopChild on to the daemon.
    std::vector<std::string> texts = {"timeout", std::to_string(limit.count())};
    texts.insert(texts.end(), command.begin(), command.end());
    std::vector<char*> arguments;
    for (auto& text : texts) {
        arguments.push_back(text.data());
    }
    arguments.push_back(nullptr);
    const auto output = (folder_ / outputName).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads nothing, and its standard output and error both append to the named log in
    // the session folder.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(),
                                       environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // Returns -1 only when posix_spawnp itself fails; a daemon that exits later is noticed only by
    // the readiness checks.
    return spawned == 0 ? pid : -1;
}

bool PipeWireSession::waitFor(const std::vector<std::string>& command,
                              const std::string& expected) {
    // The command runs through env with the session's variables, so it talks to this session's
    // PipeWire and bus.
    std::vector<std::string> withEnvironment = {"env"};
    for (const auto& [name, value] : environment()) {
        withEnvironment.push_back(name + "=" + value);
    }
    withEnvironment.insert(withEnvironment.end(), command.begin(), command.end());
    return waitUntil([&] {
        return runBounded(withEnvironment, std::chrono::seconds(5)).output.find(expected) !=
               std::string::npos;
    });
}

bool PipeWireSession::start() {
    // The bus is spawned only once per session; a later start reuses it.
    if (bus_ < 0) {
        bus_ = spawn({"dbus-daemon", "--session", "--nofork",
                      "--address=unix:path=" + (runtime_ / "bus").string()},
                     "dbus.log");
        // The bus counts as up once its socket file exists.
        if (bus_ < 0 || !waitUntil([&] { return std::filesystem::exists(runtime_ / "bus"); })) {
            return false;
        }
    }
    return startPipeWire();
}

bool PipeWireSession::startPipeWire() {
    // A leftover socket from an earlier PipeWire would satisfy the check below at once, so it is
    // removed first.
    std::filesystem::remove(runtime_ / "pipewire-0");
    pipewire_ = spawn({"pipewire"}, "pipewire.log");
    if (pipewire_ < 0 ||
        !waitUntil([&] { return std::filesystem::exists(runtime_ / "pipewire-0"); })) {
        return false;
    }
    wireplumber_ = spawn({"wireplumber"}, "wireplumber.log");
    // Ready once it has joined PipeWire as a client of its own.
    return wireplumber_ >= 0 && waitFor({"pw-cli", "ls", "Client"}, "WirePlumber");
}

void PipeWireSession::stopPipeWire() {
    // Each pid is reset to -1, the value the members hold when nothing runs.
    stopChild(wireplumber_, std::chrono::seconds(5));
    wireplumber_ = -1;
    stopChild(pipewire_, std::chrono::seconds(5));
    pipewire_ = -1;
}

std::string PipeWireSession::output() const {
    std::string text;
    for (const char* name : {"dbus.log", "pipewire.log", "wireplumber.log"}) {
        // A log not yet written gives an empty section under its header.
        std::ifstream file(folder_ / name);
        text += std::string("--- ") + name + "\n" +
                std::string(std::istreambuf_iterator<char>(file), {});
    }
    return text;
}

} // namespace varnello::testing
