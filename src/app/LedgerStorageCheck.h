#pragma once

#include "app/DoctorFinding.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnello {

// The checks of the ledger's folder: what holds it (a disk, or memory that a power
// cut empties), and how long its syncs take. Thread-safe (no shared state).

// One line of /proc/self/mountinfo, its escapes undone.
struct MountEntry {
    std::filesystem::path mountPoint;
    std::string type;
    std::string source;
    bool readOnly = false;
    // The file system's own options ("upperdir=…" of an overlay).
    std::string superOptions;
};

std::vector<MountEntry> parseMountInfo(std::string_view text);

// What holds a folder, as far as the mounts tell.
struct LedgerStorage {
    enum class Kind { disk, memory, readOnly, unknown };
    Kind kind = Kind::unknown;
    // "ext4 on /dev/sda2", "tmpfs", "an overlay whose upper layer (/run/upper) is on tmpfs".
    std::string description;

    friend bool operator==(const LedgerStorage&, const LedgerStorage&) = default;
};

// `folder` absolute, symbolic links resolved. tmpfs, ramfs, zram and an overlay whose
// upper layer lies on one of them are memory.
LedgerStorage classifyLedgerStorage(const std::filesystem::path& folder,
                                    const std::vector<MountEntry>& mounts);

DoctorFinding judgeLedgerStorage(const std::filesystem::path& folder, const LedgerStorage& storage);

// The folder itself when it exists, else the nearest one above it that does (the
// ledger's folder is made at the first start; the check makes nothing).
std::filesystem::path nearestExistingFolder(const std::filesystem::path& folder);

// The ledger's folder as this computer holds it now (/proc/self/mountinfo).
DoctorFinding checkLedgerStorage(const std::filesystem::path& folder);

// How long each of `count` durable replaces (temporary file, write, fsync, rename,
// folder fsync: the ledger's own way) of a file of `bytes` took, in `folder`; the
// file is removed afterwards. Throws std::system_error when one fails.
std::vector<std::chrono::microseconds> timeDurableReplaces(const std::filesystem::path& folder,
                                                           std::uint64_t bytes, int count);

// Slower than this, the slowest replace is a warning: every cue waits for two.
inline constexpr std::chrono::milliseconds slowSyncThreshold{250};

DoctorFinding judgeSyncLatency(const std::vector<std::chrono::microseconds>& replaces,
                               std::uint64_t bytes);

// Five replaces of a file as large as the ledger writes at each batch of commands.
DoctorFinding checkLedgerSync(const std::filesystem::path& folder);

} // namespace varnello
