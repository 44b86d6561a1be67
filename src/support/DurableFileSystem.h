#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace varnello {

// Every file-system call a durable write makes (DurableFileWrite), so that tests can
// make any single step fail. Platform failures are std::system_error carrying errno.
// Not thread-safe unless an implementation says otherwise.
class DurableFileSystem {
public:
    virtual ~DurableFileSystem() = default;

    // A new empty file, mode 0600; fails when anything is at the path.
    virtual void createEmptyFile(const std::filesystem::path& path) = 0;
    virtual int openForWriting(const std::filesystem::path& path) = 0;
    virtual void writeAll(int descriptor, std::span<const std::uint8_t> bytes) = 0;
    // Data and metadata of one open file to stable storage.
    virtual void syncFile(int descriptor) = 0;
    // Releases the descriptor even when it reports a failure.
    virtual void closeFile(int descriptor) = 0;
    virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // A second name for a file; EEXIST when something has that name already.
    virtual void link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // The result is of no interest: only names that nothing reads are removed.
    virtual void remove(const std::filesystem::path& path) noexcept = 0;
    // Flushes a folder's entries to stable storage.
    virtual void syncDirectory(const std::filesystem::path& path) = 0;
};

} // namespace varnello
