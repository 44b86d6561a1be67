/*
 * Implements `ledger status` and `ledger set-aside` over a LedgerFileSystem, printing fixed texts
 * picked through the Say enum. Status lists the folder's entries through the given file system,
 * then loads the ledger through a ReadOnlyLedgerFileSystem wrapper, so a load that tries to write
 * is refused, caught and reported as loadable once converted. Set-aside takes the ledger's
 * exclusive lock before it looks at the files, picks whichever of the ledger and tombstone files
 * exist, and either describes the move or makes a timestamped folder, renames the files into it
 * and syncs both folders. Every failure arrives as an exception, printed with status 1.
 */
#include "app/LedgerCommands.h"

#include "ledger/CommandLedger.h"
#include "ledger/LedgerFill.h"
#include "ledger/ReadOnlyLedgerFileSystem.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <map>
#include <vector>

namespace varnello {

namespace {

// Every text of the two commands.
enum class Say {
    noFolder,
    noFiles,
    loads,
    loadsAfterConversion,
    doesNotLoad,
    full,
    freshLedgerHint,
    bridgeRuns,
    nothingToSetAside,
    wouldMove,
    wouldForget,
    dryRun,
    moved,
    forgotten,
    couldNotSetAside,
};

// Each case returns a whole sentence or a prefix (those ending in ": ", " in " or " into ") that
// the caller completes with an error text or a path. The final empty return is reached only for a
// value outside the enum.
const char* say(Say text) noexcept {
    switch (text) {
    case Say::noFolder:
        return "The folder does not exist yet: the bridge creates it at its first start.";
    case Say::noFiles:
        return "Files: none (a fresh ledger begins with the first command)";
    case Say::loads:
        return "Loads: yes";
    case Say::loadsAfterConversion:
        return "Loads: yes, once converted: the files hold an older format, which the bridge "
               "converts at its next start.";
    case Say::doesNotLoad:
        return "Loads: no: ";
    case Say::full:
        return "The ledger is full: every new command is refused.";
    case Say::freshLedgerHint:
        return "To begin a fresh ledger between shows, stop the bridge and run "
               "\u2018varnello-bridge ledger set-aside\u2019.";
    case Say::bridgeRuns:
        return "Varnello Bridge is running and holds this ledger: stop it first, then run this "
               "again. Nothing was moved.";
    case Say::nothingToSetAside:
        return "Nothing to set aside: there is no ledger file and no tombstone file in ";
    case Say::wouldMove:
        return "Would move into ";
    case Say::wouldForget:
        return "Command identifiers seen before would no longer be remembered: an iPad that sends "
               "one of them again would have it executed again.";
    case Say::dryRun:
        return "Nothing was changed. Run \u2018varnello-bridge ledger set-aside --yes\u2019 to do "
               "it.";
    case Say::moved:
        return "Moved into ";
    case Say::forgotten:
        return "Command identifiers seen before are no longer remembered: an iPad that sends one "
               "of them again will have it executed again. The next start begins a fresh ledger.";
    case Say::couldNotSetAside:
        return "Could not set the ledger aside: ";
    }
    return "";
}

// Sorted so the listing comes out in the same order however the file system returns its entries.
std::vector<std::string> sortedEntries(LedgerFileSystem& fileSystem,
                                       const std::filesystem::path& folder) {
    std::vector<std::string> names = fileSystem.directoryEntries(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// The seconds since the epoch are broken down in UTC with the reentrant gmtime_r and printed as
// year, month, day, 'T', hours, minutes, seconds and 'Z' with no separators: 16 characters, which
// fit in the 32-byte buffer. Sub-second time is dropped, so two calls in the same second give the
// same stamp.
std::string utcStamp(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// Returns the fill it printed. Without files a ledger has no ID yet: the one in memory
// is made up afresh at every look, and the first command's save picks its own.
LedgerFill printLoaded(const CommandLedger& ledger, bool hasFiles, std::ostream& out) {
    // A state that no entry holds still prints 0, because operator[] inserts a zero count for it.
    std::map<CommandLedgerState, std::int64_t> counts;
    for (const CommandLedger::Entry& entry : ledger.orderedEntries()) {
        ++counts[entry.state];
    }
    // The fill comes only from the tombstone filter, so its percent and full() say nothing about
    // the entry count printed beside it.
    const LedgerFill fill{ledger.tombstones().insertionCount(),
                          ledger.tombstones().maximumInsertions()};
    if (hasFiles) {
        out << "Ledger ID: " << ledger.ledgerID().text() << "\n";
    }
    out << "Entries: " << ledger.orderedEntries().size() << " of " << ledger.maximumEntries()
        << " (accepted " << counts[CommandLedgerState::accepted] << ", executed "
        << counts[CommandLedgerState::executed] << ", failed " << counts[CommandLedgerState::failed]
        << ")\n";
    out << "Insertions: " << fill.insertionCount << " of " << fill.maximumInsertions << " ("
        << fill.percent() << "%)\n";
    return fill;
}

} // namespace

int printLedgerStatus(std::shared_ptr<LedgerFileSystem> fileSystem,
                      const std::filesystem::path& ledgerFile, std::ostream& out) {
    const std::filesystem::path folder = ledgerFile.parent_path();
    out << "Folder: " << folder.string() << "\n";
    try {
        // A missing folder counts as a ledger that loads, with status 0, because nothing is there
        // yet to fail.
        if (fileSystem->kind(folder) == LedgerFileSystem::Kind::missing) {
            out << say(Say::noFolder) << "\n"
                << say(Say::noFiles) << "\n"
                << say(Say::loads) << "\n";
            return 0;
        }
        // Listing errors, such as an unreadable folder, land in the catch below and are reported
        // as not loading.
        const std::vector<std::string> names = sortedEntries(*fileSystem, folder);
        if (names.empty()) {
            out << say(Say::noFiles) << "\n";
        } else {
            out << "Files:\n";
            for (const std::string& name : names) {
                out << "  " << name << "\n";
            }
        }
    } catch (const std::exception& error) {
        out << say(Say::doesNotLoad) << error.what() << "\n";
        return 1;
    }
    // The wrapper sits over the same file system and refuses every write, so loading the ledger
    // for a report never changes a file.
    auto readOnly = std::make_shared<ReadOnlyLedgerFileSystem>(fileSystem);
    try {
        // A tombstone file on its own still counts as having files, which makes the ledger ID line
        // appear.
        const bool hasFiles = fileSystem->kind(ledgerFile) != LedgerFileSystem::Kind::missing ||
                              fileSystem->kind(CommandLedger::tombstoneFileFor(ledgerFile)) !=
                                  LedgerFileSystem::Kind::missing;
        const CommandLedger ledger(ledgerFile, readOnly, CommandLedger::standardMaximumEntries,
                                   CommandLedger::standardTombstoneBitCount,
                                   CommandLedger::standardTombstoneHashCount,
                                   CommandLedger::standardTombstoneMaximumInsertions);
        const LedgerFill fill = printLoaded(ledger, hasFiles, out);
        out << say(Say::loads) << "\n";
        // A full filter still loads and returns 0. Only the added hint tells the person how to
        // start afresh.
        if (fill.full()) {
            out << say(Say::full) << "\n" << say(Say::freshLedgerHint) << "\n";
        }
        return 0;
    } catch (const std::exception& error) {
        // The wrapper recorded a refused write, so the failure came from a load that had to
        // rewrite the files. That case is reported as loadable, with status 0.
        if (readOnly->writeRefused()) {
            out << say(Say::loadsAfterConversion) << "\n";
            return 0;
        }
        out << say(Say::doesNotLoad) << error.what() << "\n" << say(Say::freshLedgerHint) << "\n";
        return 1;
    }
}

// The lock is taken before any file is looked at, even on a dry run, so a dry run beside a running
// bridge also ends with status 1.
int setLedgerAside(LedgerFileSystem& fileSystem, const std::filesystem::path& ledgerFile, bool yes,
                   std::chrono::system_clock::time_point now, std::ostream& out) {
    const std::filesystem::path folder = ledgerFile.parent_path();
    try {
        // A missing folder means there are no files to move, so the command returns before it ever
        // tries the lock.
        if (fileSystem.kind(folder) == LedgerFileSystem::Kind::missing) {
            out << say(Say::nothingToSetAside) << folder.string() << ".\n";
            return 0;
        }
        // The lock object lives until the function returns, so the lock is held through every
        // rename and sync below.
        const auto lock = fileSystem.tryLockExclusive(CommandLedger::lockFileFor(ledgerFile));
        if (!lock) {
            out << say(Say::bridgeRuns) << "\n";
            return 1;
        }
        std::vector<std::filesystem::path> files;
        // Only the ledger and tombstone files are candidates, so the lock file and any earlier
        // set-aside folders stay where they are.
        for (const auto& file : {ledgerFile, CommandLedger::tombstoneFileFor(ledgerFile)}) {
            if (fileSystem.kind(file) != LedgerFileSystem::Kind::missing) {
                files.push_back(file);
            }
        }
        if (files.empty()) {
            out << say(Say::nothingToSetAside) << folder.string() << ".\n";
            return 0;
        }
        // The folder name comes from the `now` argument rather than the clock, so the name is
        // fixed by the caller.
        const std::filesystem::path target = folder / ("set-aside-" + utcStamp(now));
        if (!yes) {
            out << say(Say::wouldMove) << target.string() << ":\n";
            for (const auto& file : files) {
                out << "  " << file.filename().string() << "\n";
            }
            out << say(Say::wouldForget) << "\n" << say(Say::dryRun) << "\n";
            return 0;
        }
        // Fails when it exists: two set-asides never share a folder.
        fileSystem.createDirectory(target);
        // Syncing the parent first makes the new folder's entry durable before any file is renamed
        // into it.
        fileSystem.syncDirectory(folder);
        out << say(Say::moved) << target.string() << ":\n";
        for (const auto& file : files) {
            // When a rename throws, the files already moved stay in the target. The catch reports
            // the error, and the remaining file stays in place.
            fileSystem.rename(file, target / file.filename());
            out << "  " << file.filename().string() << "\n";
        }
        // The target is synced for the new entries and the parent for the removed ones, so both
        // sides of each rename survive a power cut.
        fileSystem.syncDirectory(target);
        fileSystem.syncDirectory(folder);
        out << say(Say::forgotten) << "\n";
        return 0;
    } catch (const std::exception& error) {
        out << say(Say::couldNotSetAside) << error.what() << "\n";
        return 1;
    }
}

} // namespace varnello
