#pragma once

#include <filesystem>

namespace varnello {

// The user's base folders after the XDG Base Directory rules: the variable when it
// holds an absolute path, else the default under the home folder ($HOME when
// absolute, else the password database). Throws std::system_error (the password
// database's error, else ENOENT) when no home folder can be found. Thread-safe.
std::filesystem::path userDataHome();   // $XDG_DATA_HOME or ~/.local/share
std::filesystem::path userConfigHome(); // $XDG_CONFIG_HOME or ~/.config

// The bridge's own folder name below either of them.
inline constexpr const char* bridgeFolderName = "TessaroBridge";

} // namespace varnello
