/*
 * Exercises DurableFileWrite against the real POSIX file system in a temporary folder. A write
 * goes to a temporary file beside the target, and only commit or commitAsNew puts it in place.
 * Each test checks the target's content and also that the folder holds no leftover temporary file,
 * whether the save was committed, abandoned by destruction or failed. Failures surface as
 * std::system_error carrying the platform's errno value.
 */
#include "support/DurableFileWrite.h"

#include "support/PosixDurableFileSystem.h"
#include "support/TemporaryFolder.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace varnello::testing {
namespace {

// The span points into `text`, so it is valid only while that string lives; callers pass a
// temporary that lasts until the write call returns.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class DurableFileWriteTest : public ::testing::Test {
protected:
    // The temporary file sits in the target's own folder with a dot prefix and a .tmp suffix, so
    // ledger.json is written as .ledger.json.tmp.
    DurableFileWrite start(const std::filesystem::path& file) {
        return DurableFileWrite(fileSystem, file,
                                file.parent_path() / ("." + file.filename().string() + ".tmp"));
    }

    TemporaryFolder folder;
    PosixDurableFileSystem fileSystem;
};

TEST_F(DurableFileWriteTest, CommitReplacesTheFileAndLeavesNothingElse) {
    const auto file = folder / "ledger.json";
    writeFile(file, "old");
    {
        DurableFileWrite save = start(file);
        save.write(bytesOf("new content"));
        EXPECT_EQ(readFile(file), "old") << "visible only after the commit";
        save.commit();
    }
    EXPECT_EQ(readFile(file), "new content");
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"ledger.json"}));
    // The mode is masked to its permission bits: the committed file must be readable and writable
    // by its owner only.
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
}

TEST_F(DurableFileWriteTest, AWriteGivenUpBeforeItsCommitLeavesTheOldFileAndNoTemporaryFile) {
    // Covers abandoning a save both with nothing written and after a write; each pass rewrites the
    // old file first.
    for (const bool written : {false, true}) {
        const auto file = folder / "ledger.json";
        writeFile(file, "old");
        {
            DurableFileWrite save = start(file);
            if (written) {
                save.write(bytesOf("new"));
            }
        }
        EXPECT_EQ(readFile(file), "old") << written;
        EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"ledger.json"})) << written;
    }
}

// The steps of two saves interleave, and the renames come in the caller's order.
TEST_F(DurableFileWriteTest, TwoSavesWrittenTogetherAreCommittedInTheCallersOrder) {
    const auto first = folder / "tombstones.bin";
    const auto second = folder / "ledger.json";
    writeFile(first, "old first");
    writeFile(second, "old second");
    {
        // Both temporary files exist at once, and committing the first must not touch the second's
        // target.
        DurableFileWrite firstSave = start(first);
        DurableFileWrite secondSave = start(second);
        firstSave.write(bytesOf("new first"));
        secondSave.write(bytesOf("new second"));
        firstSave.commit();
        EXPECT_EQ(readFile(first), "new first");
        EXPECT_EQ(readFile(second), "old second");
        // The second save is abandoned, as a failed one would be.
    }
    EXPECT_EQ(readFile(second), "old second");
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"ledger.json", "tombstones.bin"}));
}

TEST_F(DurableFileWriteTest, FailedStepsThrowThePlatformErrorAndLeaveNoTemporaryFile) {
    // A folder where the file should be cannot be replaced by a file.
    const auto occupied = folder / "occupied";
    std::filesystem::create_directory(occupied);
    writeFile(occupied / "inside", "x");
    try {
        // The temporary file can be made beside the folder, so the error comes from putting it in
        // place over a directory, with EISDIR.
        DurableFileWrite save = start(occupied);
        save.write(bytesOf("new"));
        save.commit();
        ADD_FAILURE() << "a folder was replaced";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().category(), std::generic_category());
        EXPECT_EQ(error.code().value(), EISDIR);
    }
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"occupied"}));

    // Without its folder the temporary file cannot be made, and nothing is left.
    try {
        // The constructor itself throws, with ENOENT, so no DurableFileWrite exists that would
        // need cleaning up.
        start(folder / "missing" / "ledger.json");
        ADD_FAILURE() << "created in a missing folder";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"occupied"}));
}

TEST_F(DurableFileWriteTest, CommitAsNewNeverReplacesWhatHasTheName) {
    const auto file = folder / "machine-id";
    struct Case {
        const char* name;
        std::optional<std::string> existing; // a file's content, or a dangling link
        bool danglingLink;
    };
    const Case cases[] = {
        {"nothing there", std::nullopt, false},
        {"a file", "old", false},
        {"a dangling symbolic link", std::nullopt, true},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left, whether the new file or the link itself, so each
        // case starts from its own setup.
        std::filesystem::remove(file);
        if (c.existing) {
            writeFile(file, *c.existing);
        }
        if (c.danglingLink) {
            std::filesystem::create_symlink(folder / "nowhere", file);
        }
        // commitAsNew must fail with EEXIST whenever the name is taken, even by a link whose
        // target does not exist. In every case the temporary file is gone afterwards.
        const bool taken = c.existing || c.danglingLink;
        try {
            DurableFileWrite save = start(file);
            save.write(bytesOf("new"));
            save.commitAsNew();
            EXPECT_FALSE(taken) << c.name;
            EXPECT_EQ(readFile(file), "new") << c.name;
        } catch (const std::system_error& error) {
            EXPECT_TRUE(taken) << c.name;
            EXPECT_EQ(error.code().value(), EEXIST) << c.name;
        }
        if (c.existing) {
            EXPECT_EQ(readFile(file), *c.existing) << c.name;
        }
        EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"machine-id"})) << c.name;
    }
}

} // namespace
} // namespace varnello::testing
