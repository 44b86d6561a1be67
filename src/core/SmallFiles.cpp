/*
 * Reads small files whole under a byte limit and writes them through a uniquely named temporary
 * file. readSmallFile takes bytes, errno and status from one open descriptor; writeFileDurably
 * creates the folder, then saveDurably picks a random temporary name, writes the bytes and
 * commits, and any std::system_error becomes the returned error code.
 */
#include "core/SmallFiles.h"

#include "support/DurableFileWrite.h"
#include "support/PosixDurableFileSystem.h"
#include "support/UniqueDescriptor.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <random>
#include <span>
#include <system_error>
#include <unistd.h>

namespace varnello {
namespace {

// Names taken by others are skipped, as mkstemp(3) does; this many in a row is no
// coincidence.
constexpr int temporaryNameAttempts = 100;

// ".<name>.XXXXXX" with six random letters and digits, as mkstemp(3) names them.
std::filesystem::path temporaryNameFor(const std::filesystem::path& file, std::mt19937& random) {
    static constexpr std::string_view characters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Each of the 62 letters and digits is equally likely.
    std::uniform_int_distribution<std::size_t> pick(0, characters.size() - 1);
    std::string name = "." + file.filename().string() + ".";
    for (int i = 0; i < 6; ++i) {
        name += characters[pick(random)];
    }
    return file.parent_path() / name;
}

void saveDurably(DurableFileSystem& fileSystem, const std::filesystem::path& file,
                 std::string_view bytes, ExistingFile existing) {
    std::mt19937 random(std::random_device{}());
    std::optional<DurableFileWrite> save;
    // Each EEXIST tries a fresh name; any other error, or the hundredth EEXIST, leaves the loop by
    // rethrowing.
    for (int attempt = 1; !save; ++attempt) {
        try {
            save.emplace(fileSystem, file, temporaryNameFor(file, random));
        } catch (const std::system_error& error) {
            if (error.code().value() != EEXIST || attempt == temporaryNameAttempts) {
                throw;
            }
        }
    }
    save->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (existing == ExistingFile::replace) {
        save->commit();
    } else {
        save->commitAsNew();
    }
}

} // namespace

SmallFileContents readSmallFile(const std::filesystem::path& file, std::size_t limit) {
    SmallFileContents contents;
    // O_CLOEXEC keeps the descriptor from passing into programs started by exec.
    const UniqueDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor.valid()) {
        contents.errorNumber = errno;
        return contents;
    }
    // fstat on the open descriptor describes the file being read, even if the path is replaced
    // meanwhile.
    if (::fstat(descriptor.get(), &contents.status) != 0) {
        contents.errorNumber = errno;
        return contents;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(descriptor.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            contents.errorNumber = errno;
            return contents;
        }
        if (count == 0) {
            return contents;
        }
        // Exactly limit bytes are allowed: with a limit of 4096 a 4096-byte file reads, and a
        // 4097-byte one gives EFBIG with no bytes.
        if (contents.bytes.size() + static_cast<std::size_t>(count) > limit) {
            contents.errorNumber = EFBIG;
            contents.bytes.clear();
            return contents;
        }
        contents.bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

int writeFileDurably(const std::filesystem::path& file, std::string_view bytes,
                     ExistingFile existing) {
    const auto folder = file.parent_path();
    // An empty path, or a bare name such as "preferences.json", has no folder and gives ENOENT
    // without touching the disk.
    if (folder.empty() || !file.has_filename()) {
        return ENOENT;
    }
    std::error_code folderError;
    std::filesystem::create_directories(folder, folderError);
    if (folderError) {
        return folderError.value();
    }
    PosixDurableFileSystem fileSystem;
    try {
        saveDurably(fileSystem, file, bytes, existing);
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

} // namespace varnello
