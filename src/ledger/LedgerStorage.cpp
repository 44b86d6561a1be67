/*
 * Replaces ledger files crash-safely through a LedgerFileSystem. writeAtomically first creates any
 * missing folders, then writes through a DurableFileWrite whose temporary file sits beside the
 * target under a hidden name that carries a UUID. isTemporaryNameOf recognises exactly those
 * names.
 */
#include "ledger/LedgerStorage.h"

#include "ledger/CommandLedgerError.h"
#include "support/Uuid.h"

#include <optional>
#include <system_error>

namespace varnello {

namespace {

constexpr std::string_view temporarySuffix = ".tmp";
constexpr std::size_t uuidTextSize = 36;

} // namespace

void ensureDirectory(LedgerFileSystem& fileSystem, const std::filesystem::path& folder) {
    switch (fileSystem.kind(folder)) {
    case LedgerFileSystem::Kind::directory:
        return;
    case LedgerFileSystem::Kind::other:
        throw CommandLedgerError::storageUnavailable();
    case LedgerFileSystem::Kind::missing:
        break;
    }
    // The folder is missing. The root is its own parent and a lone relative name has an empty one,
    // so both end the recursion with an error.
    const std::filesystem::path parent = folder.parent_path();
    if (parent == folder || parent.empty()) {
        throw CommandLedgerError::storageUnavailable();
    }
    ensureDirectory(fileSystem, parent);
    fileSystem.createDirectory(folder);
    syncDirectory(fileSystem, folder);
    // Syncing the parent makes the new folder's entry durable.
    syncDirectory(fileSystem, parent);
}

void syncDirectory(LedgerFileSystem& fileSystem, const std::filesystem::path& folder) {
    fileSystem.syncDirectory(folder);
}

// For example, "/d/ledger" becomes "/d/.ledger.<UUID>.tmp". The random UUID keeps two saves of one
// file from sharing a name.
std::filesystem::path temporaryPath(const std::filesystem::path& file) {
    std::string name = ".";
    name += file.filename().string();
    name += '.';
    name += Uuid::random().text();
    name += temporarySuffix;
    return file.parent_path() / name;
}

DurableFileWrite startReplacing(LedgerFileSystem& fileSystem, const std::filesystem::path& file) {
    try {
        return DurableFileWrite(fileSystem, file, temporaryPath(file));
    } catch (const std::system_error&) {
        throw CommandLedgerError::storageUnavailable();
    }
}

bool isTemporaryNameOf(std::string_view name, std::string_view fileName) {
    // The size check keeps the later indexing in range. For "ledger" the size is 1 + 6 + 1 + 36 +
    // 4 = 48.
    const std::size_t expectedSize =
        1 + fileName.size() + 1 + uuidTextSize + temporarySuffix.size();
    if (name.size() != expectedSize || name[0] != '.' ||
        name.substr(1, fileName.size()) != fileName || name[1 + fileName.size()] != '.' ||
        !name.ends_with(temporarySuffix)) {
        return false;
    }
    const std::string_view identifier = name.substr(2 + fileName.size(), uuidTextSize);
    const std::optional<Uuid> parsed = Uuid::parse(identifier);
    // The round trip rejects spellings that parse accepts but text never produces.
    return parsed && parsed->text() == identifier;
}

void writeAtomically(LedgerFileSystem& fileSystem, std::span<const std::uint8_t> bytes,
                     const std::filesystem::path& file) {
    ensureDirectory(fileSystem, file.parent_path());
    DurableFileWrite save = startReplacing(fileSystem, file);
    save.write(bytes);
    save.commit();
}

} // namespace varnello
