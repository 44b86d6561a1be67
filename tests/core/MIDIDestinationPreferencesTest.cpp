/*
 * Checks the midiDestinations preference. A read accepts only a JSON array of strings, kept in
 * order, with later duplicates dropped and empty strings kept. Any other value reads as an empty
 * list and records one problem, however often it is read. addMIDIDestination and
 * removeMIDIDestination return whether the list changed, write and post a notification only in
 * that case, and keep the file's other keys. A failing write throws and leaves the list unchanged.
 */
#include "PreferencesFixture.h"
#include "core/BridgePreferences.h"
#include "core/BridgePreferencesError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varnello {
namespace {

using Fixture = testing::PreferencesFixture;
using Names = std::vector<std::string>;

TEST_F(Fixture, StoredMIDIDestinationsAreReadOnlyAsAListOfTexts) {
    struct Case {
        std::optional<std::string> stored; // the file, nullopt for none
        Names expected;
        std::size_t problems;
    };
    const Case cases[] = {
        {std::nullopt, {}, 0},
        {"{}", {}, 0},
        {R"({"midiDestinations": []})", {}, 0},
        {R"({"midiDestinations": ["FLUID Synth"]})", {"FLUID Synth"}, 0},
        {R"({"midiDestinations": ["a:b", "128:0", "", "a:b", "c"]})", {"a:b", "128:0", "", "c"}, 0},
        {R"({"midiDestinations": ["caf\u00e9 \u2018x\u2019"]})", {"caf\u00e9 \u2018x\u2019"}, 0},
        // Anything else is read as absent and reported once.
        {R"({"midiDestinations": "FLUID Synth"})", {}, 1},
        {R"({"midiDestinations": ["FLUID Synth", 3]})", {}, 1},
        {R"({"midiDestinations": [["FLUID Synth"]]})", {}, 1},
        {R"({"midiDestinations": [null]})", {}, 1},
        {R"({"midiDestinations": {"0": "FLUID Synth"}})", {}, 1},
        {R"({"midiDestinations": null})", {}, 1},
        {R"({"midiDestinations": true})", {}, 1},
        {R"({"midiDestinations": 128})", {}, 1},
        // And leaves the other settings alone.
        {R"({"midiDestinations": 1, "oscForwardingPort": 8000})", {}, 1},
    };
    // Each case points the fixture's file into its own folder before makePreferences, so no two
    // stores share a file. Reading the list twice and then another setting must still add at most
    // one problem.
    for (const auto& c : cases) {
        testing::TemporaryFolder caseFolder;
        file = caseFolder.path() / "preferences.json";
        if (c.stored) {
            testing::writeFile(file, *c.stored);
        }
        auto preferences = makePreferences();
        const auto before = recordedProblems().size();
        EXPECT_EQ(preferences->midiDestinations(), c.expected) << c.stored.value_or("(no file)");
        EXPECT_EQ(preferences->midiDestinations(), c.expected) << c.stored.value_or("(no file)");
        preferences->oscConfiguration();
        EXPECT_EQ(recordedProblems().size() - before, c.problems)
            << c.stored.value_or("(no file)") << ": reported once";
    }
    // The last problem comes from the final case and must quote the key and say why the value was
    // refused.
    const auto problems = recordedProblems();
    ASSERT_FALSE(problems.empty());
    EXPECT_NE(problems.back().find("\u2018midiDestinations\u2019"), std::string::npos)
        << problems.back();
    EXPECT_NE(problems.back().find("is not a list of texts"), std::string::npos) << problems.back();
}

// Adding a name that is already present returns false without writing, so two calls yield one
// notification. Removing works the same way, and the notification's object is the store itself.
TEST_F(Fixture, AddingAndRemovingADestinationKeepsEverythingElse) {
    testing::writeFile(file, R"({"iPadPort": 54885, "laterSetting": {"nested": [1, "two"]},
                                 "midiDestinations": ["Keys"]})");
    auto preferences = makePreferences();
    EXPECT_TRUE(preferences->addMIDIDestination("FLUID Synth"));
    EXPECT_FALSE(preferences->addMIDIDestination("Keys")) << "already named";
    EXPECT_EQ(notifications.size(), 1U) << "only a change is stored and posted";
    EXPECT_EQ(preferences->midiDestinations(), (Names{"Keys", "FLUID Synth"}));
    EXPECT_EQ(nlohmann::json::parse(testing::readFile(file)),
              nlohmann::json::parse(R"({"iPadPort": 54885,
                 "laterSetting": {"nested": [1, "two"]},
                 "midiDestinations": ["Keys", "FLUID Synth"]})"));

    EXPECT_TRUE(preferences->removeMIDIDestination("Keys"));
    EXPECT_FALSE(preferences->removeMIDIDestination("Keys"));
    EXPECT_EQ(notifications.size(), 2U);
    EXPECT_EQ(notifications.back().object, preferences.get());
    EXPECT_EQ(preferences->midiDestinations(), (Names{"FLUID Synth"}));
    EXPECT_EQ(preferences->iPadPort(), 54885);
}

// A value that is not a list is overwritten by a list holding just the new name, and the other key
// stays.
TEST_F(Fixture, AddingToAnUnusableValueReplacesItWithTheOneName) {
    testing::writeFile(file, R"({"midiDestinations": "FLUID Synth", "oscForwardingPort": 8000})");
    auto preferences = makePreferences();
    EXPECT_TRUE(preferences->addMIDIDestination("FLUID Synth"));
    EXPECT_EQ(nlohmann::json::parse(testing::readFile(file)),
              nlohmann::json::parse(
                  R"({"midiDestinations": ["FLUID Synth"], "oscForwardingPort": 8000})"));
}

// A plain file named blocked sits where a folder is needed, so the write fails. The add throws,
// nothing is posted, and the list read afterwards is still empty.
TEST_F(Fixture, AFailedDestinationWriteChangesNothing) {
    testing::writeFile(folder.path() / "blocked", "a file where the folder should be");
    file = folder.path() / "blocked" / "TessaroBridge" / "preferences.json";
    auto preferences = makePreferences();
    EXPECT_THROW(preferences->addMIDIDestination("Keys"), BridgePreferencesError);
    EXPECT_TRUE(notifications.empty());
    EXPECT_TRUE(preferences->midiDestinations().empty());
}

} // namespace
} // namespace varnello
