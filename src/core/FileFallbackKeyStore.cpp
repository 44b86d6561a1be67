/*
 * Keeps the fallback identity item in a single file. It reads the file back with a size cap and
 * creates it with a durable write that keeps an existing file. Any errno failure is returned as
 * the store's negative status.
 */
#include "core/FileFallbackKeyStore.h"

#include "core/SmallFiles.h"
#include "support/UserDirectories.h"

#include <system_error>

namespace varnello {
namespace {

// The item is a 36-character UUID; a far larger file is refused rather than read.
constexpr std::size_t itemLimit = 4096;

std::int32_t status(int errorNumber) {
    // errno values are positive, so each becomes its negative, and a 0 result stays 0.
    return -static_cast<std::int32_t>(errorNumber);
}

} // namespace

FileFallbackKeyStore::FileFallbackKeyStore(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path FileFallbackKeyStore::defaultFile() {
    try {
        // The system_error from the directory lookup turns into an empty path, so the failure
        // surfaces when the file is used.
        return userDataHome() / bridgeFolderName / "fallback-machine-id";
    } catch (const std::system_error&) {
        return {};
    }
}

FallbackKeyStore::FindResult FileFallbackKeyStore::find() {
    auto contents = readSmallFile(file_, itemLimit);
    if (contents.errorNumber != 0) {
        return {status(contents.errorNumber), {}};
    }
    return {0, std::move(contents.bytes)};
}

std::int32_t FileFallbackKeyStore::add(std::string_view data) {
    // Asks the durable write to keep any file already there rather than replace it.
    return status(writeFileDurably(file_, data, ExistingFile::keep));
}

} // namespace varnello
