/*
 * Implements the ledger's file-system operations with POSIX calls. Durable-write steps are
 * forwarded to a PosixDurableFileSystem member, while stat, mkdir, whole-file reads, directory
 * listing and flock locking are done here directly. Failures surface as std::system_error carrying
 * errno, except for two conditions that are reported as results: a missing path and a lock held
 * elsewhere.
 */
#include "ledger/PosixLedgerFileSystem.h"

#include "support/UniqueDescriptor.h"
#include "support/UserDirectories.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace varnello {

namespace {

// Reads errno at throw time, so it must be called right after the failing call.
[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Keeps the locked descriptor open for as long as the lock object lives.
class FlockHold final : public LedgerFileLock {
public:
    explicit FlockHold(UniqueDescriptor descriptor) noexcept : descriptor_(std::move(descriptor)) {}

private:
    // Closing the last descriptor of the open file releases the lock.
    UniqueDescriptor descriptor_;
};

} // namespace

std::filesystem::path PosixLedgerFileSystem::dataHomeDirectory() {
    return userDataHome();
}

LedgerFileSystem::Kind PosixLedgerFileSystem::kind(const std::filesystem::path& path) {
    struct stat status {};
    // stat follows symbolic links, so a link to a folder counts as a directory.
    if (::stat(path.c_str(), &status) != 0) {
        // ENOTDIR: a component of the path is no folder, so nothing can be there.
        if (errno == ENOENT || errno == ENOTDIR) {
            return Kind::missing;
        }
        throwErrno("stat " + path.string());
    }
    return S_ISDIR(status.st_mode) ? Kind::directory : Kind::other;
}

void PosixLedgerFileSystem::createDirectory(const std::filesystem::path& path) {
    // Mode 0700 makes the folder owner-only, further narrowed by the process umask. A folder that
    // already exists fails with EEXIST.
    if (::mkdir(path.c_str(), 0700) != 0) {
        throwErrno("mkdir " + path.string());
    }
}

void PosixLedgerFileSystem::createEmptyFile(const std::filesystem::path& path) {
    durable_.createEmptyFile(path);
}

int PosixLedgerFileSystem::openForWriting(const std::filesystem::path& path) {
    return durable_.openForWriting(path);
}

void PosixLedgerFileSystem::writeAll(int descriptor, std::span<const std::uint8_t> bytes) {
    durable_.writeAll(descriptor, bytes);
}

void PosixLedgerFileSystem::syncFile(int descriptor) {
    durable_.syncFile(descriptor);
}

void PosixLedgerFileSystem::closeFile(int descriptor) {
    durable_.closeFile(descriptor);
}

void PosixLedgerFileSystem::rename(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
    durable_.rename(from, to);
}

void PosixLedgerFileSystem::link(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
    durable_.link(from, to);
}

void PosixLedgerFileSystem::remove(const std::filesystem::path& path) noexcept {
    durable_.remove(path);
}

std::vector<std::uint8_t> PosixLedgerFileSystem::readFile(const std::filesystem::path& path) {
    const UniqueDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        throwErrno("open " + path.string());
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throwErrno("fstat " + path.string());
    }
    std::vector<std::uint8_t> bytes;
    // st_size is only a capacity hint. The loop reads to end of file, so a file that grows or
    // shrinks meanwhile is still read whole.
    bytes.reserve(static_cast<std::size_t>(status.st_size) + 1);
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t count = ::read(file.get(), chunk, sizeof chunk);
        if (count < 0) {
            // A read interrupted by a signal is retried, not reported.
            if (errno == EINTR) {
                continue;
            }
            throwErrno("read " + path.string());
        }
        if (count == 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
}

void PosixLedgerFileSystem::syncDirectory(const std::filesystem::path& path) {
    durable_.syncDirectory(path);
}

std::vector<std::string>
PosixLedgerFileSystem::directoryEntries(const std::filesystem::path& path) {
    UniqueDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        throwErrno("open " + path.string());
    }
    // If fdopendir fails, the descriptor is still held by folder, since release has not run yet.
    DIR* stream = ::fdopendir(folder.get());
    if (stream == nullptr) {
        throwErrno("opendir " + path.string());
    }
    folder.release(); // the stream owns it from here on
    std::vector<std::string> names;
    // readdir returns null both at the end and on error. Clearing errno before each call lets a
    // non-zero value afterwards mean an error.
    errno = 0;
    while (const dirent* item = ::readdir(stream)) {
        const std::string_view name = item->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
        errno = 0;
    }
    // Saved before closedir, which may itself change errno.
    const int error = errno;
    ::closedir(stream);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "readdir " + path.string());
    }
    return names;
}

std::unique_ptr<LedgerFileLock>
PosixLedgerFileSystem::tryLockExclusive(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a symbolic link as the lock file, and O_CREAT makes the file owner-only
    // on first use.
    UniqueDescriptor lockFile(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lockFile.valid()) {
        throwErrno("open " + path.string());
    }
    // With LOCK_NB, a lock held elsewhere fails at once with EWOULDBLOCK, which is reported as
    // nullptr. EINTR retries.
    while (::flock(lockFile.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return nullptr;
        }
        if (errno != EINTR) {
            throwErrno("flock " + path.string());
        }
    }
    return std::make_unique<FlockHold>(std::move(lockFile));
}

} // namespace varnello
