/*
 * Resolves the user's data and config base folders. An absolute environment variable wins;
 * otherwise a fixed path under the home folder is used. The home folder comes from HOME, or else
 * from the password database entry for the real user ID.
 */
#include "support/UserDirectories.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace varnello {
namespace {

// Relative values are invalid and ignored, as are empty ones.
std::filesystem::path absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return {};
    }
    return value;
}

std::filesystem::path homeFolder() {
    if (auto home = absoluteVariable("HOME"); !home.empty()) {
        return home;
    }
    // A fixed 16 KiB buffer holds the entry's strings; if getpwuid_r needs more, it reports
    // ERANGE, and that error is thrown.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ENOENT is thrown instead when no entry exists or its directory is not an absolute path.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        throw std::system_error(error != 0 ? error : ENOENT, std::generic_category(),
                                "find the home folder");
    }
    return found->pw_dir;
}

std::filesystem::path baseFolder(const char* variable, const char* belowHome) {
    if (auto folder = absoluteVariable(variable); !folder.empty()) {
        return folder;
    }
    return homeFolder() / belowHome;
}

} // namespace

std::filesystem::path userDataHome() {
    return baseFolder("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path userConfigHome() {
    return baseFolder("XDG_CONFIG_HOME", ".config");
}

} // namespace varnello
