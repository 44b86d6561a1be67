#pragma once

#include "support/DurableFileSystem.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace varnello {

// An exclusive hold on a ledger's lock file, released when destroyed.
class LedgerFileLock {
public:
    virtual ~LedgerFileLock() = default;
};

// Every file-system call the command ledger makes: those of its durable writes, and
// the ones below, so that tests can make any single step fail. Platform failures are
// std::system_error carrying errno. Not thread-safe unless an implementation says
// otherwise.
class LedgerFileSystem : public DurableFileSystem {
public:
    enum class Kind { missing, directory, other };

    // The user's data home ($XDG_DATA_HOME, else ~/.local/share); not created here.
    virtual std::filesystem::path dataHomeDirectory() = 0;
    // What is at a path, following symbolic links. Only a path that is certainly
    // absent is `missing`; any other failure to look is thrown.
    virtual Kind kind(const std::filesystem::path& path) = 0;
    // One folder, mode 0700, without its parents.
    virtual void createDirectory(const std::filesystem::path& path) = 0;
    virtual std::vector<std::uint8_t> readFile(const std::filesystem::path& path) = 0;
    // The names in a folder, without "." and "..".
    virtual std::vector<std::string> directoryEntries(const std::filesystem::path& path) = 0;
    // An exclusive hold on the lock file at path (created when missing), or nullptr
    // when another holder has it.
    virtual std::unique_ptr<LedgerFileLock> tryLockExclusive(const std::filesystem::path& path) = 0;
};

} // namespace varnello
