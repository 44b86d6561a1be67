/*
 * Judges whether the ledger folder sits on persistent, writable storage, and how long a durable
 * replace takes there. The storage check reads /proc/self/mountinfo, parses its lines into
 * MountEntry values, finds the deepest mount holding the nearest existing folder, and classifies
 * it as disk, memory, read-only or unknown. For an overlay it follows the upper layer to the mount
 * that holds that. The sync check writes a file of the tombstone filter's byte size atomically
 * five times, times each write, always removes the file, and warns when the slowest write exceeds
 * slowSyncThreshold. Each judge function turns its result into a DoctorFinding carrying a message
 * and a remedy.
 */
#include "app/LedgerStorageCheck.h"

#include "ledger/CommandLedger.h"
#include "ledger/LedgerStorage.h"
#include "ledger/PosixLedgerFileSystem.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace varnello {

namespace {

constexpr const char* inMemory =
    "the ledger is kept in memory: a power cut forgets which cues ran.";
// The scratch file lives beside the ledger and is removed after the timing, whether or not the
// timing succeeded.
constexpr const char* syncFileName = ".varnello-doctor-sync-check";

std::string quoted(const std::filesystem::path& path) {
    return "\u2018" + path.string() + "\u2019";
}

// "\040" and the like: mountinfo's octal escapes of spaces, tabs and backslashes.
std::string unescaped(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() &&
            std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        text.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            // The three digits are read in base 8, so "\040" becomes the single byte 32, a space.
            result += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 3)), nullptr, 8));
            i += 3;
        } else {
            result += text[i];
        }
    }
    return result;
}

// Splits on commas and compares whole fields, so "ro" matches "rw,ro" but not "rootcontext=x".
// Looping while start <= size also checks the last field, and an empty list checks one empty
// field.
bool hasOption(std::string_view options, std::string_view option) {
    std::size_t start = 0;
    while (start <= options.size()) {
        const auto end = std::min(options.find(',', start), options.size());
        if (options.substr(start, end - start) == option) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Returns the text after "key=" in the first matching field, for example "/u" for key upperdir in
// "lowerdir=/l,upperdir=/u,workdir=/w". An absent key or an empty value both give an empty string.
std::string optionValue(std::string_view options, std::string_view key) {
    std::size_t start = 0;
    while (start <= options.size()) {
        const auto end = std::min(options.find(',', start), options.size());
        const auto option = options.substr(start, end - start);
        if (option.starts_with(key) && option.size() > key.size() && option[key.size()] == '=') {
            return std::string(option.substr(key.size() + 1));
        }
        start = end + 1;
    }
    return {};
}

// Compares folder component by component as a prefix of path, so "/data" holds "/data/x" but not
// "/database". "/" holds every absolute path.
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto inner = path.begin();
    for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
        if (outer->empty()) {
            continue; // a trailing separator
        }
        if (inner == path.end() || *inner != *outer) {
            return false;
        }
    }
    return true;
}

// Depth is counted in path components, and the deepest holder wins. nullptr means no listed mount
// point is a prefix of the path.
const MountEntry* mountHolding(const std::vector<MountEntry>& mounts,
                               const std::filesystem::path& path) {
    const MountEntry* holder = nullptr;
    for (const MountEntry& mount : mounts) {
        // Later mounts hide earlier ones on the same point.
        if (isWithin(path, mount.mountPoint) &&
            (holder == nullptr ||
             std::distance(mount.mountPoint.begin(), mount.mountPoint.end()) >=
                 std::distance(holder->mountPoint.begin(), holder->mountPoint.end()))) {
            holder = &mount;
        }
    }
    return holder;
}

// A zram device counts as memory whatever file system is formatted on it.
bool keptInMemory(const MountEntry& mount) {
    return mount.type == "tmpfs" || mount.type == "ramfs" || mount.source.starts_with("/dev/zram");
}

// For example "ext4 on /dev/sda2". A tmpfs or ramfs is named by its type alone.
std::string describe(const MountEntry& mount) {
    if (mount.type == "tmpfs" || mount.type == "ramfs") {
        return mount.type;
    }
    return mount.type + " on " + mount.source;
}

// Microseconds are printed as milliseconds with one decimal, for example 12345 µs gives "12.3 ms".
std::string formatMilliseconds(std::chrono::microseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

} // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> mounts;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields{std::istream_iterator<std::string>(words),
                                        std::istream_iterator<std::string>()};
        // The optional fields vary in number, so the fields after the mount options are found from
        // the first "-": file system type, source, then super options.
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        // A line is skipped when it has fewer than six fields, has no "-", or has fewer than two
        // fields after it.
        if (fields.size() < 6 || separator == fields.end() || fields.end() - separator < 3) {
            continue;
        }
        MountEntry mount;
        // Unescaping after the split works because the escapes keep spaces out of the fields.
        mount.mountPoint = unescaped(fields[4]);
        mount.readOnly = hasOption(fields[5], "ro");
        mount.type = *(separator + 1);
        mount.source = unescaped(*(separator + 2));
        if (fields.end() - separator > 3) {
            mount.superOptions = *(separator + 3);
        }
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

LedgerStorage classifyLedgerStorage(const std::filesystem::path& folder,
                                    const std::vector<MountEntry>& mounts) {
    // The checks run in order: memory comes before read-only, so a read-only tmpfs reports as
    // memory, and an overlay is followed only when it is writable.
    const MountEntry* mount = mountHolding(mounts, folder);
    if (mount == nullptr) {
        return {LedgerStorage::Kind::unknown, "no mount that holds it was listed"};
    }
    if (keptInMemory(*mount)) {
        return {LedgerStorage::Kind::memory, describe(*mount)};
    }
    if (mount->readOnly) {
        return {LedgerStorage::Kind::readOnly, "a read-only " + describe(*mount)};
    }
    if (mount->type != "overlay") {
        return {LedgerStorage::Kind::disk, describe(*mount)};
    }
    const std::filesystem::path upper = optionValue(mount->superOptions, "upperdir");
    if (upper.empty()) {
        return {LedgerStorage::Kind::readOnly, "an overlay without an upper layer"};
    }
    const MountEntry* upperMount = mountHolding(mounts, upper);
    // A container's overlay names a folder of the host, which this system cannot see.
    if (upperMount == nullptr || upperMount == mount || upperMount->type == "overlay") {
        return {LedgerStorage::Kind::unknown,
                "an overlay whose upper layer (" + upper.string() + ") is out of sight"};
    }
    const std::string description =
        "an overlay whose upper layer (" + upper.string() + ") is on " + describe(*upperMount);
    return {keptInMemory(*upperMount) ? LedgerStorage::Kind::memory : LedgerStorage::Kind::disk,
            description};
}

DoctorFinding judgeLedgerStorage(const std::filesystem::path& folder,
                                 const LedgerStorage& storage) {
    const std::string where = quoted(folder) + " is on " + storage.description;
    switch (storage.kind) {
    case LedgerStorage::Kind::disk:
        return DoctorFinding::passed(where + ".");
    case LedgerStorage::Kind::memory:
        return DoctorFinding::failure(
            where + ": " + inMemory,
            "Keep the ledger on a disk: set XDG_DATA_HOME to a folder on persistent storage "
            "(for the service, Environment=XDG_DATA_HOME=\u2026 in the unit), then start the "
            "bridge again.");
    case LedgerStorage::Kind::readOnly:
        return DoctorFinding::failure(where + ": the ledger cannot be saved, so no cue runs.",
                                      "Set XDG_DATA_HOME to a writable folder on a disk.");
    // Unknown falls out of the switch to the warning, whose remedy names findmnt for that folder.
    case LedgerStorage::Kind::unknown:
        break;
    }
    return DoctorFinding::warning(
        "Could not tell what holds " + quoted(folder) + " (" + storage.description + ").",
        "Make sure it is on a disk, not in memory: findmnt -T " + folder.string());
}

std::filesystem::path nearestExistingFolder(const std::filesystem::path& folder) {
    std::error_code error;
    // Symlinks in the existing part are resolved, so the mount lookup sees the real path. When
    // that fails, the path is used as given.
    std::filesystem::path path = std::filesystem::weakly_canonical(folder, error);
    if (error) {
        path = folder;
    }
    // Walks up until a directory exists. It stops at the root, which has no relative path, so the
    // loop always ends.
    while (!std::filesystem::is_directory(path, error) && path.has_relative_path()) {
        path = path.parent_path();
    }
    return path;
}

DoctorFinding checkLedgerStorage(const std::filesystem::path& folder) {
    // When the file can't be read, the text is empty. No mount is then found, and the result is
    // the unknown warning.
    std::ifstream file("/proc/self/mountinfo");
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return judgeLedgerStorage(
        folder, classifyLedgerStorage(nearestExistingFolder(folder), parseMountInfo(text)));
}

std::vector<std::chrono::microseconds> timeDurableReplaces(const std::filesystem::path& folder,
                                                           std::uint64_t bytes, int count) {
    PosixLedgerFileSystem fileSystem;
    const std::filesystem::path file = folder / syncFileName;
    // Not all zero bytes: a file system may store those without writing them.
    std::vector<std::uint8_t> content(bytes);
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    std::vector<std::chrono::microseconds> replaces;
    try {
        for (int i = 0; i < count; ++i) {
            // The steady clock is used, so a change to the wall clock can't distort a duration.
            const auto start = std::chrono::steady_clock::now();
            writeAtomically(fileSystem, content, file);
            replaces.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start));
        }
    } catch (...) {
        // The scratch file is removed before the error travels on to checkLedgerSync's catch.
        fileSystem.remove(file);
        throw;
    }
    fileSystem.remove(file);
    return replaces;
}

DoctorFinding judgeSyncLatency(const std::vector<std::chrono::microseconds>& replaces,
                               std::uint64_t bytes) {
    // Only a count of zero gives no timings.
    if (replaces.empty()) {
        return DoctorFinding::failure("No durable replace was timed.", "Run the doctor again.");
    }
    auto sorted = replaces;
    std::sort(sorted.begin(), sorted.end());
    const std::string figures = std::to_string(replaces.size()) + " durable replaces of " +
                                std::to_string(bytes / 1024) + " KiB: slowest " +
                                formatMilliseconds(sorted.back()) + ", median " +
                                formatMilliseconds(sorted[sorted.size() / 2]);
    if (sorted.back() > slowSyncThreshold) {
        return DoctorFinding::warning(
            figures + ", over " + std::to_string(slowSyncThreshold.count()) +
                " ms: every command waits for such syncs.",
            "Put the ledger on a faster or healthier disk (XDG_DATA_HOME); check this one "
            "with smartctl, and that nothing else floods it with writes.");
    }
    return DoctorFinding::passed(figures + ".");
}

DoctorFinding checkLedgerSync(const std::filesystem::path& folder) {
    // A bitmap of standardTombstoneBitCount bits takes a eighth as many bytes, so the timing
    // writes a file of the size the tombstone file's bitmap needs.
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(CommandLedger::standardTombstoneBitCount / 8);
    // The ledger folder may not exist yet, so the test runs in its nearest existing ancestor.
    const std::filesystem::path writable = nearestExistingFolder(folder);
    try {
        // Five replaces are timed in each run.
        return judgeSyncLatency(timeDurableReplaces(writable, bytes, 5), bytes);
    } catch (const std::exception& error) {
        // Every exception from writing, syncing or removing ends up here as a failed check, not a
        // warning.
        return DoctorFinding::failure(
            "A durable replace in " + quoted(writable) + " failed: " + error.what() + ".",
            "The ledger could not be saved there either: make the folder writable, or set "
            "XDG_DATA_HOME to one that is.");
    }
}

} // namespace varnello
