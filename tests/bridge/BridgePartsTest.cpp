// The program's parts, built as the program builds them, over a data home and a
// preferences file in a temporary folder.

#include "bridge/BridgeParts.h"

#include "support/ScopedEnvironment.h"
#include "core/BridgePreferencesError.h"
#include "core/JsonFilePreferenceStore.h"
#include "support/ManualExecutor.h"
#include "support/RecordingLogSink.h"
#include "support/TemporaryFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace varnello {
namespace {

class BridgePartsTest : public ::testing::Test {
protected:
    // Points the data home into the temporary folder, so the ledger folder a build makes can be
    // checked under dataHome.
    BridgePartsTest() { environment.set("XDG_DATA_HOME", dataHome.c_str()); }

    std::shared_ptr<BridgePreferences> preferencesHolding(const std::string& json) {
        const auto file = folder.path() / "preferences.json";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the store reads it.
        std::ofstream(file) << json;
        return std::make_shared<BridgePreferences>(
            std::make_unique<JsonFilePreferenceStore>(file, [](const std::string&) {}));
    }

    BridgeParts build(const BridgePreferences& preferences,
                      std::optional<std::uint16_t> portFromCommandLine) {
        // Always asks for the JACK backend; the last argument is left null.
        return standardBridgeParts(main, logSink, preferences, portFromCommandLine,
                                   MIDIBackendChoice::jack, nullptr);
    }

    testing::TemporaryFolder folder;
    std::filesystem::path dataHome = folder.path() / "data";
    testing::ScopedEnvironment environment;
    ManualExecutor main;
    std::shared_ptr<RecordingLogSink> logSink = std::make_shared<RecordingLogSink>();
};

// The ledger's lock must not be taken by a start that a bad preference ends.
TEST_F(BridgePartsTest, ABadPortPreferenceStopsTheStartBeforeTheLedgerIsTouched) {
    const auto preferences = preferencesHolding(R"({"iPadPort": 0})");
    // Port 0 is refused with a preferences error, and the TessaroBridge data folder is still
    // absent afterwards.
    EXPECT_THROW(build(*preferences, std::nullopt), BridgePreferencesError);
    EXPECT_FALSE(std::filesystem::exists(dataHome / "TessaroBridge"));
}

TEST_F(BridgePartsTest, ThePortOfTheCommandLineWinsOverThePreference) {
    // The JACK backend needs a running server, so the test is skipped unless the environment marks
    // one as present.
    if (std::getenv("VARNELLO_TEST_JACK") == nullptr) {
        GTEST_SKIP() << "needs the test JACK server (scripts/with-test-services.sh)";
    }
    const auto preferences = preferencesHolding(R"({"iPadPort": 61885})");
    EXPECT_EQ(build(*preferences, 40123).iPadPort, 40123);
    const BridgeParts fromPreference = build(*preferences, std::nullopt);
    EXPECT_EQ(fromPreference.iPadPort, 61885);
    // The lock file shows that the build reached the ledger under the data home.
    EXPECT_TRUE(std::filesystem::exists(dataHome / "TessaroBridge" / "command-ledger.lock"));
}

} // namespace
} // namespace varnello
