/*
 * Checks JsonFilePreferenceStore through PreferencesFixture, which supplies the file path,
 * makePreferences, recordedProblems and notifications. A write changes only its own keys in the
 * existing JSON object and keeps the rest. A file that is not a JSON object is renamed aside
 * before a new one is written, and when that rename is impossible the write throws. Reads follow
 * outside edits, fall back to defaults per key or as a whole, and record each problem once per
 * version of the file.
 */
#include "core/JsonFilePreferenceStore.h"

#include "PreferencesFixture.h"
#include "core/BridgePreferencesError.h"

#include <atomic>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace varnello {
namespace {

using Fixture = testing::PreferencesFixture;
const OSCForwardingConfiguration defaults{true, "127.0.0.1", 9000};

nlohmann::json fileJSON(const std::filesystem::path& file) {
    return nlohmann::json::parse(testing::readFile(file));
}

// The hand-written text port has the wrong type, so the read keeps the stored host but uses 9000.
// The write adds only oscForwardingEnabled and leaves that text port in the file.
TEST_F(Fixture, AWriteKeepsEveryOtherKeyOfTheFile) {
    const auto original = nlohmann::json::parse(R"({
        "oscForwardingPort": "written by hand",
        "oscForwardingHost": "kept.example",
        "futureSetting": {"nested": [1, 2.5, null]}
    })");
    testing::writeFile(file, original.dump());
    auto preferences = makePreferences();
    preferences->setOSCForwardingEnabled(false);

    auto expected = original;
    expected["oscForwardingEnabled"] = false;
    EXPECT_EQ(fileJSON(file), expected);
    EXPECT_EQ(preferences->oscConfiguration(),
              (OSCForwardingConfiguration{false, "kept.example", 9000}));
}

// One store handles both rounds. The first save renames the half-written object to .damaged, and
// the second finds that name taken and uses .damaged-2. A JSON array counts as damage just as
// broken syntax does; the ports saved are 5000, then 5001.
TEST_F(Fixture, ADamagedFileIsKeptAsideBeforeANewOneIsWritten) {
    const std::string damaged[] = {"{\"oscForwardingHost\": \"half", "[\"first\"]"};
    const std::filesystem::path keptNames[] = {file.string() + ".damaged",
                                               file.string() + ".damaged-2"};
    auto preferences = makePreferences();
    for (std::size_t i = 0; i < std::size(damaged); ++i) {
        testing::writeFile(file, damaged[i]);
        EXPECT_EQ(preferences->oscConfiguration(), defaults);
        const auto problemsBefore = recordedProblems().size();

        preferences->saveOSCDestination("fresh.example", 5000 + static_cast<int>(i));

        EXPECT_EQ(testing::readFile(keptNames[i]), damaged[i]);
        EXPECT_EQ(fileJSON(file), (nlohmann::json{{"oscForwardingHost", "fresh.example"},
                                                  {"oscForwardingPort", 5000 + i}}));
        const auto problems = recordedProblems();
        ASSERT_EQ(problems.size(), problemsBefore + 1);
        // The single new problem must name the path where the damaged text was kept.
        EXPECT_NE(problems.back().find(keptNames[i].string()), std::string::npos)
            << problems.back();
    }
    EXPECT_EQ(testing::readFile(keptNames[0]), damaged[0]) << "an older copy is never replaced";
}

TEST_F(Fixture, DamageIsToldWhileTheFileIsUnusableAndGoesWithIt) {
    // Messages quote the path in curly quotes. Only bad syntax or a value that is not an object
    // sets damage(); no file, a valid object or a wrongly typed value leave it empty.
    const auto name = "\u2018" + file.string() + "\u2019";
    const struct {
        std::optional<std::string> contents;
        std::optional<std::string> damage;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {R"({"oscForwardingPort": 9001})", std::nullopt},
        // A value of the wrong type costs that key only.
        {R"({"iPadPort": "soon"})", std::nullopt},
        {R"({"iPadPort": 61885,})",
         "The preferences file " + name + " is not valid JSON; the defaults apply."},
        {"[61885]",
         "The preferences file " + name + " does not hold a JSON object; the defaults apply."},
    };
    auto preferences = makePreferences();
    for (const auto& c : cases) {
        // Removing the file first means a case without contents is read with no file at all.
        std::filesystem::remove(file);
        if (c.contents) {
            testing::writeFile(file, *c.contents);
        }
        EXPECT_EQ(preferences->damage(), c.damage) << c.contents.value_or("(no file)");
    }
    // Saving from the menu keeps the damaged file aside and ends the damage.
    preferences->setOSCForwardingEnabled(true);
    EXPECT_EQ(preferences->damage(), std::nullopt);
}

// A folder at the file's path can be neither read nor renamed aside, so the write throws, the
// folder stays as it was and nothing is posted.
TEST_F(Fixture, AFileThatCannotBeKeptAsideIsNotOverwritten) {
    std::filesystem::create_directories(file); // a folder where the file should be
    auto preferences = makePreferences();
    EXPECT_EQ(preferences->oscConfiguration(), defaults);
    EXPECT_THROW(preferences->setOSCForwardingEnabled(false), BridgePreferencesError);
    EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_TRUE(notifications.empty());
}

// The store rereads the file on each call. The third version drops the host, which returns to its
// default while the port stays at 4321.
TEST_F(Fixture, ChangesMadeToTheFileOutsideAreRead) {
    auto preferences = makePreferences();
    EXPECT_EQ(preferences->oscConfiguration(), defaults);
    const std::string versions[] = {
        R"({"oscForwardingPort": 1234})",
        R"({"oscForwardingPort": 4321, "oscForwardingHost": "edited.example"})",
        R"({"oscForwardingPort": 4321})",
    };
    const OSCForwardingConfiguration expected[] = {
        {true, "127.0.0.1", 1234},
        {true, "edited.example", 4321},
        {true, "127.0.0.1", 4321},
    };
    for (std::size_t i = 0; i < std::size(versions); ++i) {
        testing::writeFile(file, versions[i]);
        EXPECT_EQ(preferences->oscConfiguration(), expected[i]) << versions[i];
    }
    std::filesystem::remove(file);
    EXPECT_EQ(preferences->oscConfiguration(), defaults);
}

// Five reads of unchanged garbage add one problem in all. The next version has two wrongly typed
// keys, which add one problem each, the host's before the port's, for three in total.
TEST_F(Fixture, ProblemsAreReportedOncePerVersionOfTheFile) {
    auto preferences = makePreferences();
    testing::writeFile(file, "garbage");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(preferences->oscConfiguration(), defaults);
    }
    ASSERT_EQ(recordedProblems().size(), 1u);
    EXPECT_NE(recordedProblems()[0].find("not valid JSON"), std::string::npos);

    testing::writeFile(file, R"({"oscForwardingPort": "9001 on stage", "oscForwardingHost": 7})");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(preferences->oscConfiguration(), defaults);
    }
    const auto problems = recordedProblems();
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_NE(problems[1].find("oscForwardingHost"), std::string::npos) << problems[1];
    EXPECT_NE(problems[2].find("oscForwardingPort"), std::string::npos) << problems[2];
}

// A host value of 2 MiB makes the file too large to read even though its syntax is valid, so
// defaults apply and exactly one problem is recorded.
TEST_F(Fixture, AnOversizedFileReadsAsDefaults) {
    testing::writeFile(file,
                       "{\"oscForwardingHost\": \"" + std::string(2 * 1024 * 1024, 'a') + "\"}");
    auto preferences = makePreferences();
    EXPECT_EQ(preferences->oscConfiguration(), defaults);
    EXPECT_EQ(recordedProblems().size(), 1u);
}

// Readers on the server queue must always see one whole saved destination, never a
// host from one save with the port of another, nor a torn file. Run it under the
// sanitizer build as well.
TEST_F(Fixture, ReadsFromAnotherThreadWhileTheMainThreadWrites) {
    auto preferences = makePreferences();
    const OSCForwardingConfiguration destinations[] = {
        {true, "first.example", 1111},
        {true, "second.example", 2222},
        {false, "second.example", 2222},
    };
    preferences->saveOSCDestination("first.example", 1111);
    std::atomic<bool> writing = true;
    std::atomic<int> reads = 0;
    std::atomic<int> inconsistent = 0;
    std::thread reader([&] {
        // The reads.load() == 0 term makes the reader finish at least one read even if the writer
        // is done before the reader starts.
        while (writing.load() || reads.load() == 0) {
            const auto configuration = preferences->oscConfiguration();
            if (std::find(std::begin(destinations), std::end(destinations), configuration) ==
                std::end(destinations)) {
                ++inconsistent;
            }
            ++reads;
        }
    });
    for (int round = 0; round < 100; ++round) {
        preferences->saveOSCDestination("second.example", 2222);
        preferences->setOSCForwardingEnabled(false);
        preferences->setOSCForwardingEnabled(true);
        preferences->saveOSCDestination("first.example", 1111);
    }
    writing = false;
    reader.join();
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_TRUE(recordedProblems().empty());
    // 401 is the first save plus 100 rounds of four changes, so each change posts exactly one
    // notification.
    EXPECT_EQ(notifications.size(), 401u);
}

} // namespace
} // namespace varnello
