/*
 * Answers questions about this computer's MIDI setup from files under a chosen root, the loaded
 * JACK library and PipeWire's socket. Each query looks afresh and keeps no state besides the root.
 */
#include "outputs/LinuxMIDIPlatformProbe.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <jack/jack.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace varnello {
namespace {

bool present(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload makes a missing or unreadable path count as absent instead of
    // throwing.
    return std::filesystem::exists(path, error);
}

std::string firstLine(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// The module index names each module by its path ("kernel/sound/core/seq/snd-seq.ko.xz:").
bool listsSequencerModule(const std::filesystem::path& index) {
    std::ifstream file(index);
    std::string line;
    while (std::getline(file, line)) {
        // For "kernel/sound/core/seq/snd-seq.ko.xz: deps", the entry before the colon is the path.
        // Its part after the last slash is "snd-seq.ko.xz", and the prefix match accepts any
        // compression suffix.
        const std::string_view entry = std::string_view(line).substr(0, line.find(':'));
        const auto slash = entry.rfind('/');
        const std::string_view name = entry.substr(slash == std::string_view::npos ? 0 : slash + 1);
        if (name.starts_with("snd-seq.ko")) {
            return true;
        }
    }
    return false;
}

// Where libpipewire's clients find the daemon: $PIPEWIRE_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR, and $PIPEWIRE_REMOTE, else "pipewire-0".
std::filesystem::path pipeWireSocket() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    const std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
    // An absolute remote is the socket path itself, whatever the runtime folders say.
    if (name.starts_with('/')) {
        return name;
    }
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
        if (const char* folder = std::getenv(variable); folder != nullptr && *folder != '\0') {
            return std::filesystem::path(folder) / name;
        }
    }
    // With neither folder set there is no socket to try, and the empty path makes pipeWireRunning
    // answer false.
    return {};
}

} // namespace

LinuxMIDIPlatformProbe::LinuxMIDIPlatformProbe(std::filesystem::path root)
    : root_(std::move(root)) {}

std::shared_ptr<const MIDIPlatformProbe> LinuxMIDIPlatformProbe::system() {
    // Built on the first call, this one static instance is shared by every later caller.
    static const auto probe = std::make_shared<const LinuxMIDIPlatformProbe>();
    return probe;
}

MIDIPlatformProbe::SequencerModule LinuxMIDIPlatformProbe::sequencerModule() const {
    // Either path present counts as loaded. Otherwise the module lists of the running kernel's
    // release decide between notLoaded and absent, and an unreadable release means absent.
    if (present(root_ / "proc/asound/seq") || present(root_ / "sys/module/snd_seq")) {
        return SequencerModule::loaded;
    }
    const std::string release = firstLine(root_ / "proc/sys/kernel/osrelease");
    if (!release.empty()) {
        const std::filesystem::path modules = root_ / "lib/modules" / release;
        if (listsSequencerModule(modules / "modules.dep") ||
            listsSequencerModule(modules / "modules.builtin")) {
            return SequencerModule::notLoaded;
        }
    }
    return SequencerModule::absent;
}

MIDIPlatformProbe::JackLibrary LinuxMIDIPlatformProbe::jackLibrary() const {
    // pw-jack puts PipeWire's libjack first on the library path; so does making
    // it the system's default. Either way its file lives under a pipewire folder.
    Dl_info info{};
    // dladdr reports the file that holds jack_client_open in this process, which is the libjack
    // actually linked at run time.
    if (dladdr(reinterpret_cast<void*>(&jack_client_open), &info) != 0 &&
        info.dli_fname != nullptr && std::strstr(info.dli_fname, "pipewire") != nullptr) {
        return JackLibrary::pipeWire;
    }
    return JackLibrary::jackd;
}

bool LinuxMIDIPlatformProbe::pipeWireRunning() const {
    const std::string path = pipeWireSocket().string();
    sockaddr_un address{};
    // sun_path must hold the path and its terminating zero, so a path exactly its size is already
    // too long.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return false;
    }
    // A successful connect means something listens on the socket. The socket is closed at once,
    // and SOCK_CLOEXEC keeps it out of child processes in the meantime.
    const bool answered =
        ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return answered;
}

bool LinuxMIDIPlatformProbe::jackServerInstalled() const {
    for (const char* program : {"usr/bin/jackd", "usr/local/bin/jackd", "bin/jackd"}) {
        // X_OK requires the file to be executable by this process, not merely present.
        if (::access((root_ / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace varnello
