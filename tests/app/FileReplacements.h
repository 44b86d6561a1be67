#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace varnello::testing {

// Counts how often a file in a folder is replaced by a rename onto its name
// (inotify's IN_MOVED_TO), as another process does it: the ledger saves each of
// its files so, and saves the tombstone file once per batch. The folder must
// exist. Called from one thread.
class FileReplacements {
public:
    // Throws std::system_error when the folder cannot be watched.
    explicit FileReplacements(const std::filesystem::path& file);
    ~FileReplacements();

    FileReplacements(const FileReplacements&) = delete;
    FileReplacements& operator=(const FileReplacements&) = delete;

    // The replacements since the last call (or since construction). The renames of
    // a save that has returned are counted; throws std::system_error when the
    // kernel dropped events.
    std::size_t take();

private:
    int descriptor_ = -1;
    std::string name_;
};

} // namespace varnello::testing
