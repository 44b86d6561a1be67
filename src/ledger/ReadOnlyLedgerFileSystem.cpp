/*
 * Wraps another LedgerFileSystem. Its read calls pass through unchanged, every write-type call
 * sets writeRefused_ and then throws a system_error with EROFS, and calls that need no effect when
 * nothing was written do nothing. reads_ is dereferenced unchecked, so it must be non-null.
 */
#include "ledger/ReadOnlyLedgerFileSystem.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace varnello {

namespace {

// An empty lock object; destroying it does nothing.
class NoHold final : public LedgerFileLock {};

} // namespace

ReadOnlyLedgerFileSystem::ReadOnlyLedgerFileSystem(std::shared_ptr<LedgerFileSystem> reads)
    : reads_(std::move(reads)) {}

void ReadOnlyLedgerFileSystem::refuse(const std::string& what) {
    // The flag is set before throwing, so callers that catch the error can still learn that a
    // write was attempted.
    writeRefused_ = true;
    throw std::system_error(EROFS, std::generic_category(), what);
}

std::filesystem::path ReadOnlyLedgerFileSystem::dataHomeDirectory() {
    return reads_->dataHomeDirectory();
}

LedgerFileSystem::Kind ReadOnlyLedgerFileSystem::kind(const std::filesystem::path& path) {
    return reads_->kind(path);
}

void ReadOnlyLedgerFileSystem::createDirectory(const std::filesystem::path& path) {
    refuse("mkdir " + path.string());
}

void ReadOnlyLedgerFileSystem::createEmptyFile(const std::filesystem::path& path) {
    refuse("open " + path.string());
}

int ReadOnlyLedgerFileSystem::openForWriting(const std::filesystem::path& path) {
    refuse("open " + path.string());
}

void ReadOnlyLedgerFileSystem::writeAll(int, std::span<const std::uint8_t>) {
    refuse("write");
}

void ReadOnlyLedgerFileSystem::syncFile(int) {
    refuse("fsync");
}

// No descriptor can exist here, since openForWriting always throws.
void ReadOnlyLedgerFileSystem::closeFile(int) {}

void ReadOnlyLedgerFileSystem::rename(const std::filesystem::path& from,
                                      const std::filesystem::path&) {
    refuse("rename " + from.string());
}

void ReadOnlyLedgerFileSystem::link(const std::filesystem::path& from,
                                    const std::filesystem::path&) {
    refuse("link " + from.string());
}

// Skipped rather than refused, because this method is noexcept and refuse throws.
void ReadOnlyLedgerFileSystem::remove(const std::filesystem::path&) noexcept {}

std::vector<std::uint8_t> ReadOnlyLedgerFileSystem::readFile(const std::filesystem::path& path) {
    return reads_->readFile(path);
}

// Nothing was written that would need it.
void ReadOnlyLedgerFileSystem::syncDirectory(const std::filesystem::path&) {}

std::vector<std::string>
ReadOnlyLedgerFileSystem::directoryEntries(const std::filesystem::path& path) {
    return reads_->directoryEntries(path);
}

std::unique_ptr<LedgerFileLock>
ReadOnlyLedgerFileSystem::tryLockExclusive(const std::filesystem::path&) {
    // Granted without opening any file, so no lock is ever taken on the path.
    return std::make_unique<NoHold>();
}

} // namespace varnello
