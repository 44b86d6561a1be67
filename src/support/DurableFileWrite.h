#pragma once

#include "support/DurableFileSystem.h"

#include <cstdint>
#include <filesystem>
#include <span>

namespace varnello {

// One crash-safe save of a file, in two steps that a caller may drive apart: write
// puts the bytes in a new temporary file beside it and syncs them; commit gives the
// temporary file the file's name and syncs the folder. Under the file's name there
// is always either the old or the new content. Until a commit has placed it, the
// destructor removes the temporary file, so no failure leaves one behind.
//
// Failures are the file system's std::system_error. The folder must exist; the
// caller names the temporary file. One thread at a time per write; writes of
// different files may run on different threads when the file system allows it.
class DurableFileWrite {
public:
    // Creates the empty temporary file; when that fails there is nothing to remove.
    DurableFileWrite(DurableFileSystem& fileSystem, std::filesystem::path file,
                     std::filesystem::path temporary);
    ~DurableFileWrite();

    DurableFileWrite(const DurableFileWrite&) = delete;
    DurableFileWrite& operator=(const DurableFileWrite&) = delete;

    // Opens the temporary file, writes all bytes, syncs and closes it.
    void write(std::span<const std::uint8_t> bytes);
    // After write: renames the temporary file over the file, then syncs the folder.
    // A failed folder sync is thrown with the new file already in place.
    void commit();
    // After write, for a file that must never be replaced: links the temporary file
    // to the file's name (EEXIST when taken), drops the temporary name, then syncs
    // the folder.
    void commitAsNew();

private:
    enum class State { created, written, placed };

    void syncFolder();

    DurableFileSystem& fileSystem_;
    std::filesystem::path file_;
    std::filesystem::path temporary_;
    State state_ = State::created;
};

} // namespace varnello
