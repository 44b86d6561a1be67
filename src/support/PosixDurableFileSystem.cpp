/*
 * Carries out each step of a durable write with POSIX calls, turning every failure into
 * std::system_error with the errno value and the call's name. Opens use O_CLOEXEC so descriptors
 * do not leak into child processes, and O_NOFOLLOW where a file is opened, so a symbolic link at
 * the path is refused.
 */
#include "support/PosixDurableFileSystem.h"

#include "support/UniqueDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace varnello {

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    // errno is read when the exception is built, so the failing call must be the last one to set
    // it.
    throw std::system_error(errno, std::generic_category(), what);
}

[[noreturn]] void throwError(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

} // namespace

void PosixDurableFileSystem::createEmptyFile(const std::filesystem::path& path) {
    UniqueDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) {
        throwErrno("open " + path.string());
    }
    // A failed close counts as a failed create.
    if (const int error = file.close(); error != 0) {
        throwError(error, "close");
    }
}

int PosixDurableFileSystem::openForWriting(const std::filesystem::path& path) {
    // O_TRUNC empties the file, so opening again starts from nothing.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) {
        throwErrno("open " + path.string());
    }
    return descriptor;
}

void PosixDurableFileSystem::writeAll(int descriptor, std::span<const std::uint8_t> bytes) {
    // write may take fewer bytes than asked; the span advances by what it took until nothing is
    // left.
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            // An interrupted write took nothing and is simply tried again.
            if (errno == EINTR) {
                continue;
            }
            throwErrno("write");
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

void PosixDurableFileSystem::syncFile(int descriptor) {
    if (::fsync(descriptor) != 0) {
        throwErrno("fsync");
    }
}

void PosixDurableFileSystem::closeFile(int descriptor) {
    // Wrapping the descriptor lets its close report the failure as an error number.
    if (const int error = UniqueDescriptor(descriptor).close(); error != 0) {
        throwError(error, "close");
    }
}

void PosixDurableFileSystem::rename(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
    // rename replaces an existing file at the target in one step, so readers see the old or the
    // new content.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throwErrno("rename " + from.string());
    }
}

void PosixDurableFileSystem::link(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
    // link never replaces an existing name: EEXIST when the target is taken.
    if (::link(from.c_str(), to.c_str()) != 0) {
        throwErrno("link " + from.string());
    }
}

void PosixDurableFileSystem::remove(const std::filesystem::path& path) noexcept {
    ::unlink(path.c_str());
}

void PosixDurableFileSystem::syncDirectory(const std::filesystem::path& path) {
    // A folder is opened read-only; fsync on that descriptor flushes the folder's entries, such as
    // a new name from rename or link.
    const UniqueDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        throwErrno("open " + path.string());
    }
    if (::fsync(folder.get()) != 0) {
        throwErrno("fsync " + path.string());
    }
}

} // namespace varnello
