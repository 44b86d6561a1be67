/*
 * Wraps the real POSIX ledger file system. Every override first logs its Step in calls_, then
 * either forwards to real_ or raises the one armed fault. failAt arms a single Fault that counts
 * down only on calls of its own step. enter hands back that errno exactly once and then disarms,
 * and enterOrThrow turns it into a std::system_error named by stepName. writeAll and closeFile
 * copy what the platform leaves behind on failure. remove cannot throw, so a fault armed on it is
 * used up silently. renamedTo_ lists only the renames that went through.
 */
#include "ledger/FaultInjectingFileSystem.h"

#include <system_error>
#include <unistd.h>

namespace varnello::testing {

FaultInjectingFileSystem::FaultInjectingFileSystem(std::filesystem::path dataHome)
    : dataHome_(std::move(dataHome)) {}

// Replaces any fault still pending. The occurrence counts calls of this step only. For example,
// failAt(Step::rename, 2) lets the first rename pass (remaining 2→1) and fails the second (1→0).
void FaultInjectingFileSystem::failAt(Step step, int occurrence, int error) {
    fault_ = Fault{step, occurrence, error};
}

// The call is logged before the check, so a failing call still shows in calls(). Because of the
// short-circuit, calls of other steps never use up the countdown. Resetting after the match makes
// each failAt fire at most once.
std::optional<int> FaultInjectingFileSystem::enter(Step step) noexcept {
    calls_.push_back(step);
    if (fault_ && fault_->step == step && --fault_->remaining == 0) {
        const int error = fault_->error;
        fault_.reset();
        return error;
    }
    return std::nullopt;
}

void FaultInjectingFileSystem::enterOrThrow(Step step) {
    if (const auto error = enter(step)) {
        // The message is the step's name from stepName, so a test can tell which call failed.
        throw std::system_error(*error, std::generic_category(), stepName(step));
    }
}

std::filesystem::path FaultInjectingFileSystem::dataHomeDirectory() {
    enterOrThrow(Step::dataHomeDirectory);
    // An empty override means the real data-home lookup is used. The step is still logged and can
    // still be failed.
    return dataHome_.empty() ? real_.dataHomeDirectory() : dataHome_;
}

LedgerFileSystem::Kind FaultInjectingFileSystem::kind(const std::filesystem::path& path) {
    enterOrThrow(Step::kind);
    return real_.kind(path);
}

void FaultInjectingFileSystem::createDirectory(const std::filesystem::path& path) {
    enterOrThrow(Step::createDirectory);
    real_.createDirectory(path);
}

void FaultInjectingFileSystem::createEmptyFile(const std::filesystem::path& path) {
    enterOrThrow(Step::createEmptyFile);
    real_.createEmptyFile(path);
}

int FaultInjectingFileSystem::openForWriting(const std::filesystem::path& path) {
    enterOrThrow(Step::openForWriting);
    return real_.openForWriting(path);
}

void FaultInjectingFileSystem::writeAll(int descriptor, std::span<const std::uint8_t> bytes) {
    // On the chosen call, the first half of the bytes is really written before the throw (7 bytes
    // gives 3 written). The file keeps a truncated prefix, as after a full disk.
    if (const auto error = enter(Step::writeAll)) {
        real_.writeAll(descriptor, bytes.first(bytes.size() / 2));
        throw std::system_error(*error, std::generic_category(), "write");
    }
    real_.writeAll(descriptor, bytes);
}

void FaultInjectingFileSystem::syncFile(int descriptor) {
    enterOrThrow(Step::syncFile);
    real_.syncFile(descriptor);
}

void FaultInjectingFileSystem::closeFile(int descriptor) {
    // The descriptor is really closed before the error is thrown. A caller that treats the failed
    // close as final leaks nothing, and must not close it again.
    if (const auto error = enter(Step::closeFile)) {
        ::close(descriptor); // a failed close still releases the descriptor
        throw std::system_error(*error, std::generic_category(), "close");
    }
    real_.closeFile(descriptor);
}

void FaultInjectingFileSystem::rename(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
    enterOrThrow(Step::rename);
    real_.rename(from, to);
    // Appended only after real_.rename returns. An injected or real failure therefore leaves
    // renamedTo() unchanged.
    renamedTo_.push_back(to);
}

void FaultInjectingFileSystem::link(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
    enterOrThrow(Step::link);
    real_.link(from, to);
}

void FaultInjectingFileSystem::remove(const std::filesystem::path& path) noexcept {
    // The result of enter is discarded, so a fault armed on remove is logged and used up while the
    // removal still happens.
    enter(Step::remove);
    real_.remove(path);
}

std::vector<std::uint8_t> FaultInjectingFileSystem::readFile(const std::filesystem::path& path) {
    enterOrThrow(Step::readFile);
    return real_.readFile(path);
}

void FaultInjectingFileSystem::syncDirectory(const std::filesystem::path& path) {
    enterOrThrow(Step::syncDirectory);
    real_.syncDirectory(path);
}

std::vector<std::string>
FaultInjectingFileSystem::directoryEntries(const std::filesystem::path& path) {
    enterOrThrow(Step::directoryEntries);
    return real_.directoryEntries(path);
}

std::unique_ptr<LedgerFileLock>
FaultInjectingFileSystem::tryLockExclusive(const std::filesystem::path& path) {
    enterOrThrow(Step::tryLockExclusive);
    return real_.tryLockExclusive(path);
}

// Maps each Step to its enumerator's spelling, for error messages and test output.
const char* stepName(FaultInjectingFileSystem::Step step) {
    using Step = FaultInjectingFileSystem::Step;
    switch (step) {
    case Step::dataHomeDirectory:
        return "dataHomeDirectory";
    case Step::kind:
        return "kind";
    case Step::createDirectory:
        return "createDirectory";
    case Step::createEmptyFile:
        return "createEmptyFile";
    case Step::openForWriting:
        return "openForWriting";
    case Step::writeAll:
        return "writeAll";
    case Step::syncFile:
        return "syncFile";
    case Step::closeFile:
        return "closeFile";
    case Step::rename:
        return "rename";
    case Step::link:
        return "link";
    case Step::remove:
        return "remove";
    case Step::readFile:
        return "readFile";
    case Step::syncDirectory:
        return "syncDirectory";
    case Step::directoryEntries:
        return "directoryEntries";
    case Step::tryLockExclusive:
        return "tryLockExclusive";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

} // namespace varnello::testing
