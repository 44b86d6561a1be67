// The two ledger commands on real files in a temporary folder: what `ledger status`
// reports of intact, damaged and full ledgers without changing a byte, and how
// `ledger set-aside` moves exactly the two ledger files, only with --yes and never
// beside a ledger in use.

#include "app/LedgerCommands.h"

#include "ledger/CommandLedger.h"
#include "ledger/PosixLedgerFileSystem.h"
#include "support/TemporaryFolder.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace varnello {
namespace {

using namespace std::chrono_literals;

// 2026-12-11 12:45:00 UTC.
const auto setAsideTime = std::chrono::system_clock::time_point(1'796'993'100s);

// Maps each regular file below the folder, keyed by its path relative to the folder (for example
// "set-aside-20261211T124500Z/command-ledger.json"), to its full contents. Comparing two such maps
// taken before and after a command shows whether any file was added, removed, renamed or changed.
// Directories are not listed, so an empty new folder would not show.
std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    // A missing folder gives an empty map instead of letting the directory iterator throw, so
    // tests where the folder was never created can still compare.
    if (!std::filesystem::exists(folder)) {
        return files;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[std::filesystem::relative(entry.path(), folder).string()] =
                testing::readFile(entry.path());
        }
    }
    return files;
}

class LedgerCommandsTest : public ::testing::Test {
protected:
    // Opens the ledger at ledgerFile with the standard entry cap and the given insertion cap. The
    // default of 250000 is the figure the status reports print as "of 250000", and a test passes a
    // small cap to fill the ledger quickly.
    std::unique_ptr<CommandLedger> openLedger(std::int64_t maximumInsertions = 250'000) {
        return std::make_unique<CommandLedger>(ledgerFile, fileSystem,
                                               CommandLedger::standardMaximumEntries, 1 << 20, 7,
                                               maximumInsertions);
    }

    // A ledger with one entry in each state; its ID.
    std::string writeLedgerOfThree() {
        // The ledger is a local, so it closes on return. The command under test then sees files
        // with no ledger open, unless the test opens one itself.
        auto ledger = openLedger();
        const Uuid executed = Uuid::random();
        const Uuid failed = Uuid::random();
        // Three reservations and two records leave one entry accepted, one executed and one
        // failed, which status prints as "accepted 1, executed 1, failed 1".
        ledger->reserve(executed);
        ledger->reserve(failed);
        ledger->reserve(Uuid::random());
        ledger->record(executed, CommandLedgerState::executed);
        ledger->record(failed, CommandLedgerState::failed);
        // Kept so a later test can check that a fresh ledger treats this identifier as unseen.
        firstExecuted = executed;
        return ledger->ledgerID().text();
    }

    // Runs the status command against the shared file system and returns its exit status together
    // with everything it printed.
    std::pair<int, std::string> status() {
        std::ostringstream out;
        const int exitStatus = printLedgerStatus(fileSystem, ledgerFile, out);
        return {exitStatus, out.str()};
    }

    // The fixed time makes the set-aside folder name predictable. Here setAsideTime yields
    // setAsideFolder, "set-aside-20261211T124500Z".
    std::pair<int, std::string> setAside(bool yes) {
        std::ostringstream out;
        const int exitStatus = setLedgerAside(*fileSystem, ledgerFile, yes, setAsideTime, out);
        return {exitStatus, out.str()};
    }

    testing::TemporaryFolder folder;
    // Not created here: tests that check nothing was created rely on this folder being absent
    // until a ledger is opened.
    std::filesystem::path ledgerFolder = folder.path() / "TessaroBridge";
    std::filesystem::path ledgerFile = ledgerFolder / "command-ledger.json";
    std::shared_ptr<PosixLedgerFileSystem> fileSystem = std::make_shared<PosixLedgerFileSystem>();
    Uuid firstExecuted = Uuid::random();
    // Must match the name derived from setAsideTime.
    const std::string setAsideFolder = "set-aside-20261211T124500Z";
};

TEST_F(LedgerCommandsTest, StatusOfAnIntactLedgerChangesNothing) {
    const std::string id = writeLedgerOfThree();
    // A foreign file in the folder is listed by status but must be left untouched.
    testing::writeFile(ledgerFolder / "notes.txt", "mine");
    const auto before = filesBelow(ledgerFolder);

    const auto [exitStatus, report] = status();
    EXPECT_EQ(exitStatus, 0) << report;
    EXPECT_EQ(report, "Folder: " + ledgerFolder.string() +
                          "\n"
                          "Files:\n"
                          "  command-ledger.json\n"
                          "  command-ledger.lock\n"
                          "  command-ledger.tombstones-v1.bin\n"
                          "  notes.txt\n"
                          "Ledger ID: " +
                          id +
                          "\n"
                          "Entries: 3 of 2048 (accepted 1, executed 1, failed 1)\n"
                          "Insertions: 3 of 250000 (0%)\n"
                          "Loads: yes\n");
    // Status only reads: every file keeps its name and every byte.
    EXPECT_EQ(filesBelow(ledgerFolder), before);
}

TEST_F(LedgerCommandsTest, StatusWorksBesideALedgerInUse) {
    const std::string id = writeLedgerOfThree();
    // Keeping a ledger open holds its lock, and status must still be able to read the files beside
    // it.
    const auto inUse = openLedger();
    const auto [exitStatus, report] = status();
    EXPECT_EQ(exitStatus, 0) << report;
    EXPECT_NE(report.find("Ledger ID: " + id + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Loads: yes\n"), std::string::npos) << report;
}

TEST_F(LedgerCommandsTest, StatusOfDamagedLedgersGivesTheExactErrorAndStatusOne) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
    } cases[] = {
        {"a changed byte",
         [](const std::filesystem::path& file) {
             std::string text = testing::readFile(file);
             // Turns the first "executed" into "Executed", so the text stays valid JSON but no
             // longer matches what the ledger wrote. Loading must reject it.
             text[text.find("executed")] = 'E';
             testing::writeFile(file, text);
         }},
        // A crash between the two writes of the very first reservation.
        {"tombstones without ledger file",
         [](const std::filesystem::path& file) { std::filesystem::remove(file); }},
        {"not JSON", [](const std::filesystem::path& file) { testing::writeFile(file, "{"); }},
    };
    for (const auto& c : cases) {
        // Removes the lock file too, so every case starts from the same three-entry ledger and the
        // same set of files.
        std::filesystem::remove_all(ledgerFolder);
        writeLedgerOfThree();
        c.damage(ledgerFile);
        const auto before = filesBelow(ledgerFolder);
        const auto [exitStatus, report] = status();
        EXPECT_EQ(exitStatus, 1) << c.name << "\n" << report;
        EXPECT_NE(
            report.find("Loads: no: The command ledger has an unknown or corrupted format.\n"),
            std::string::npos)
            << c.name << "\n"
            << report;
        // A damaged ledger's report also names the set-aside command.
        EXPECT_NE(report.find("varnello-bridge ledger set-aside"), std::string::npos) << report;
        EXPECT_EQ(filesBelow(ledgerFolder), before) << c.name;
    }
}

TEST_F(LedgerCommandsTest, StatusOfAFullLedgerSaysSo) {
    {
        // Caps insertions at five, so the sixth reservation throws. Closing the block closes the
        // ledger before status reads it.
        auto ledger = openLedger(5);
        for (int i = 0; i < 5; ++i) {
            ledger->reserve(Uuid::random());
        }
        EXPECT_THROW(ledger->reserve(Uuid::random()), CommandLedgerError);
    }
    const auto [exitStatus, report] = status();
    EXPECT_EQ(exitStatus, 0) << report;
    // Five of five insertions prints as 100%.
    EXPECT_NE(report.find("Insertions: 5 of 5 (100%)\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Loads: yes\nThe ledger is full: every new command is refused.\n"),
              std::string::npos)
        << report;
}

TEST_F(LedgerCommandsTest, StatusWithoutAFolderCreatesNone) {
    const auto [exitStatus, report] = status();
    EXPECT_EQ(exitStatus, 0) << report;
    EXPECT_NE(report.find("does not exist yet"), std::string::npos) << report;
    // Status must not create the folder it reports on.
    EXPECT_FALSE(std::filesystem::exists(ledgerFolder));
}

// Regression: with no ledger files, every run printed a new random ledger ID.
TEST_F(LedgerCommandsTest, StatusWithoutLedgerFilesNamesNoLedgerID) {
    // A bridge that started and took no command leaves its lock file alone.
    openLedger();
    // Opening the ledger creates the lock file but writes no ledger file until a command is
    // reserved.
    ASSERT_FALSE(std::filesystem::exists(ledgerFile));
    const auto [firstStatus, first] = status();
    const auto [secondStatus, second] = status();
    EXPECT_EQ(firstStatus, 0) << first;
    // Two runs must print the same thing; a random ledger ID would make them differ.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, "Folder: " + ledgerFolder.string() +
                         "\n"
                         "Files:\n"
                         "  command-ledger.lock\n"
                         "Entries: 0 of 2048 (accepted 0, executed 0, failed 0)\n"
                         "Insertions: 0 of 250000 (0%)\n"
                         "Loads: yes\n");
}

TEST_F(LedgerCommandsTest, SetAsideIsRefusedWhileTheLedgerIsInUse) {
    writeLedgerOfThree();
    const auto inUse = openLedger();
    const auto before = filesBelow(ledgerFolder);
    // The refusal must come both with and without --yes, and neither attempt may change a file.
    for (const bool yes : {false, true}) {
        const auto [exitStatus, report] = setAside(yes);
        EXPECT_EQ(exitStatus, 1) << report;
        EXPECT_NE(report.find("Varnello Bridge is running"), std::string::npos) << report;
        EXPECT_EQ(filesBelow(ledgerFolder), before);
    }
}

TEST_F(LedgerCommandsTest, SetAsideWithoutYesOnlySaysWhatItWouldDo) {
    writeLedgerOfThree();
    const auto before = filesBelow(ledgerFolder);
    const auto [exitStatus, report] = setAside(false);
    EXPECT_EQ(exitStatus, 0) << report;
    // rfind with a start position of 0 only matches at the start, so this checks that the report
    // begins with this exact list.
    EXPECT_EQ(report.rfind("Would move into " + (ledgerFolder / setAsideFolder).string() +
                               ":\n  command-ledger.json\n  command-ledger.tombstones-v1.bin\n",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find("--yes"), std::string::npos);
    EXPECT_EQ(filesBelow(ledgerFolder), before);
    EXPECT_FALSE(std::filesystem::exists(ledgerFolder / setAsideFolder));
}

TEST_F(LedgerCommandsTest, SetAsideMovesExactlyTheTwoFilesAndAFreshLedgerStarts) {
    writeLedgerOfThree();
    // A temporary file named after the ledger must stay where it is: only the ledger file and its
    // tombstones move.
    const std::string temporary = ".command-ledger.json.0A1B.tmp";
    testing::writeFile(ledgerFolder / "notes.txt", "mine");
    testing::writeFile(ledgerFolder / temporary, "half");
    const auto before = filesBelow(ledgerFolder);

    const auto [exitStatus, report] = setAside(true);
    EXPECT_EQ(exitStatus, 0) << report;
    EXPECT_NE(report.find("no longer remembered"), std::string::npos) << report;
    const auto after = filesBelow(ledgerFolder);
    // After the move, the lock, the foreign file and the temporary file stay in place. The two
    // ledger files sit unchanged in the set-aside folder.
    const std::map<std::string, std::string> expected{
        {"command-ledger.lock", before.at("command-ledger.lock")},
        {"notes.txt", "mine"},
        {temporary, "half"},
        {setAsideFolder + "/command-ledger.json", before.at("command-ledger.json")},
        {setAsideFolder + "/command-ledger.tombstones-v1.bin",
         before.at("command-ledger.tombstones-v1.bin")},
    };
    EXPECT_EQ(after, expected);

    // The next start begins afresh: the identifier executed before is new to it.
    auto fresh = openLedger();
    // The fresh ledger has no entries, and reserving the old executed identifier yields
    // std::nullopt.
    EXPECT_TRUE(fresh->orderedEntries().empty());
    EXPECT_EQ(fresh->reserve(firstExecuted), std::nullopt);

    // A second set-aside in the same second does not mix the two.
    fresh.reset();
    const auto [again, againReport] = setAside(true);
    EXPECT_EQ(again, 1) << againReport;
    EXPECT_NE(againReport.find("Could not set the ledger aside: "), std::string::npos)
        << againReport;
}

TEST_F(LedgerCommandsTest, SetAsideWithNothingToMoveMovesNothing) {
    // With no folder at all, set-aside reports that there is nothing to move and must not create
    // the folder.
    const auto [exitStatus, report] = setAside(true);
    EXPECT_EQ(exitStatus, 0) << report;
    EXPECT_NE(report.find("Nothing to set aside"), std::string::npos) << report;
    EXPECT_FALSE(std::filesystem::exists(ledgerFolder));
}

} // namespace
} // namespace varnello
