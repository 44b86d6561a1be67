#pragma once

#include "support/DurableFileSystem.h"

namespace varnello {

// A durable write's calls on POSIX: every descriptor close-on-exec, fsync for the
// full sync, folders synced through a read-only descriptor. Thread-safe (it keeps no
// state).
class PosixDurableFileSystem final : public DurableFileSystem {
public:
    void createEmptyFile(const std::filesystem::path& path) override;
    int openForWriting(const std::filesystem::path& path) override;
    void writeAll(int descriptor, std::span<const std::uint8_t> bytes) override;
    void syncFile(int descriptor) override;
    void closeFile(int descriptor) override;
    void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void link(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void remove(const std::filesystem::path& path) noexcept override;
    void syncDirectory(const std::filesystem::path& path) override;
};

} // namespace varnello
