/*
 * Checks how the OSC settings form turns typed text into stored preferences. leadingInteger reads
 * the number a port field starts with, and filledFrom fills the form from the stored destination
 * and backups. save checks the main host and port and every backup row before writing to a JSON
 * preferences file in a temporary folder. The fixture counts observer notifications in posts, so
 * each test can tell how many changes reached the preferences. A refused save must leave the file,
 * the count and the stored configuration untouched.
 */
#include "app/OSCSettingsForm.h"

#include "core/JsonFilePreferenceStore.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace varnello {
namespace {

// The cases show these rules. Leading ASCII and Unicode spaces are skipped, and a sign counts only
// directly before digits. Reading stops at the first non-digit, and overflow saturates at the
// int64 bounds. Text with no leading digit, a leading invalid UTF-8 byte or a non-ASCII digit
// gives 0.
TEST(LeadingInteger, ReadsTheNumberAtTheStartOfTheText) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const struct {
        const char* text;
        std::int64_t value;
    } cases[] = {
        {"9000", 9000},
        {"", 0},
        {"abc", 0},
        {"port", 0},
        {"12ab", 12},
        {"  8000", 8000},
        {"\t\n7", 7},
        {"\u00A0\u20036", 6}, // no-break space, em space
        {"+42", 42},
        {"-5", -5},
        {"- 5", 0},
        {"1 2", 1},
        {"0009000", 9000},
        {"65536", 65536},
        {"9223372036854775807", max},
        {"9223372036854775808", max},
        {"99999999999999999999999", max},
        {"-99999999999999999999999", min},
        {"\xFF"
         "12",
         0},
        {"\xC2", 0},
        {"\u0665", 0}, // Arabic-Indic five is not read as a digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leadingInteger(c.text), c.value) << '"' << c.text << '"';
    }
}

class OSCSettingsFormTest : public ::testing::Test {
protected:
    // The member order below builds file before preferences, which this constructor needs. The
    // store's callback turns any error message into a test failure, and every notification raises
    // posts.
    OSCSettingsFormTest()
        : preferences(std::make_unique<JsonFilePreferenceStore>(
              file, [](const std::string& message) { ADD_FAILURE() << message; })) {
        preferences.addObserver([this](const BridgePreferences::Notification&) { ++posts; });
    }

    testing::TemporaryFolder folder;
    std::filesystem::path file = folder.path() / "TessaroBridge" / "preferences.json";
    BridgePreferences preferences;
    int posts = 0;
};

TEST_F(OSCSettingsFormTest, OpensWithTheConfiguredDestinationAndBackups) {
    // The first argument holds the enabled flag, host and port. The disabled flag does not stop
    // the host and port from filling the form, and ports become their decimal text.
    const auto form = OSCSettingsForm::filledFrom({false, "mixer.example", 53000},
                                                  {{"10.0.0.2", 53000}, {"::1", 9000}});
    EXPECT_EQ(form.hostText, "mixer.example");
    EXPECT_EQ(form.portText, "53000");
    EXPECT_EQ(form.backups,
              (std::vector<OSCSettingsForm::BackupRow>{{"10.0.0.2", "53000"}, {"::1", "9000"}}));
}

TEST_F(OSCSettingsFormTest, SaveStoresHostAndLeadingPortNumber) {
    // The host is trimmed, and "8000 udp" gives 8000 through leadingInteger. Saving also turns
    // forwarding on and posts one notification.
    const auto refusal = OSCSettingsForm{"  192.168.1.20 ", "8000 udp"}.save(preferences);
    EXPECT_FALSE(refusal.has_value());
    EXPECT_EQ(preferences.oscConfiguration(),
              (OSCForwardingConfiguration{true, "192.168.1.20", 8000}));
    const auto stored = nlohmann::json::parse(testing::readFile(file));
    EXPECT_EQ(stored["oscForwardingHost"], "192.168.1.20");
    EXPECT_EQ(stored["oscForwardingPort"], 8000);
    EXPECT_EQ(posts, 1);
}

TEST_F(OSCSettingsFormTest, RefusalsCarryThePreferencesTextAndStoreNothing) {
    const struct {
        const char* host;
        const char* port;
        BridgePreferencesError expected;
        const char* text;
    } cases[] = {
        {"127.0.0.1", "abc", BridgePreferencesError::invalidPort(),
         "The UDP port must be between 1 and 65535."},
        {"127.0.0.1", "", BridgePreferencesError::invalidPort(),
         "The UDP port must be between 1 and 65535."},
        {"127.0.0.1", "65536", BridgePreferencesError::invalidPort(),
         "The UDP port must be between 1 and 65535."},
        {"127.0.0.1", "-9000", BridgePreferencesError::invalidPort(),
         "The UDP port must be between 1 and 65535."},
        {"127.0.0.1", "99999999999999999999", BridgePreferencesError::invalidPort(),
         "The UDP port must be between 1 and 65535."},
        {"   ", "9000", BridgePreferencesError::invalidHost(),
         "Enter a valid host name or IP address."},
        {"", "9000", BridgePreferencesError::invalidHost(),
         "Enter a valid host name or IP address."},
        {" \t ", "letters", BridgePreferencesError::invalidHost(),
         "Enter a valid host name or IP address."},
    };
    // Every case is refused before anything is written. When both fields are wrong the host error
    // is reported, as the last case shows. -9000 and the saturated huge number both fall outside 1
    // to 65535.
    for (const auto& c : cases) {
        const auto refusal = OSCSettingsForm{c.host, c.port}.save(preferences);
        ASSERT_TRUE(refusal.has_value()) << c.host << " " << c.port;
        EXPECT_EQ(*refusal, c.expected);
        EXPECT_EQ(refusal->message(), c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(posts, 0);
    EXPECT_EQ(preferences.oscConfiguration(), OSCForwardingConfiguration{});
}

TEST_F(OSCSettingsFormTest, SaveStoresTheBackupsAfterTheMainDestination) {
    const OSCSettingsForm form{"10.0.0.1", "9000", {{" 10.0.0.2 ", "53000 udp"}, {"::1", "9000"}}};
    // The main destination and the backups are stored as two changes, hence two notifications.
    EXPECT_FALSE(form.save(preferences).has_value());
    EXPECT_EQ(preferences.oscBackupList().destinations(),
              (std::vector<OSCBackupDestination>{{"10.0.0.2", 53000}, {"::1", 9000}}));
    EXPECT_EQ(posts, 2);
    // Unchanged backups are not written again.
    EXPECT_FALSE(OSCSettingsForm::filledFrom({true, "10.0.0.1", 9001},
                                             preferences.oscBackupList().destinations())
                     .save(preferences)
                     .has_value());
    // Changing only the main port to 9001 adds a single notification, because the refilled backup
    // rows match what is stored.
    EXPECT_EQ(posts, 3);
    EXPECT_FALSE((OSCSettingsForm{"10.0.0.1", "9000", {}}.save(preferences).has_value()));
    // An empty row list stores an empty backup list rather than keeping the old rows.
    EXPECT_TRUE(preferences.oscBackupList().destinations().empty()) << "the last row removed";
}

TEST_F(OSCSettingsFormTest, BackupRowsAreCheckedByTheSameRulesBeforeAnythingIsStored) {
    using Row = OSCSettingsForm::BackupRow;
    std::vector<Row> nine;
    // Nine rows, one more than the limit of eight named in the refusal text.
    for (int i = 1; i <= 9; ++i) {
        nine.push_back({"10.0.0." + std::to_string(i), "53000"});
    }
    const struct {
        std::vector<Row> rows;
        const char* text;
    } cases[] = {
        {{{"10.0.0.2", "53000"}, {"", "53000"}}, "Enter a valid host name or IP address."},
        {{{"studio mac", "53000"}}, "Enter a valid host name or IP address."},
        {{{" ", "letters"}}, "Enter a valid host name or IP address."},
        {{{"10.0.0.2", "udp"}}, "The UDP port must be between 1 and 65535."},
        {{{"10.0.0.2", "65536"}}, "The UDP port must be between 1 and 65535."},
        {{{"10.0.0.2", ""}}, "The UDP port must be between 1 and 65535."},
        {{{"10.0.0.2", "53000"}, {" 10.0.0.2", "53000"}},
         "\u201810.0.0.2:53000\u2019 is already a backup destination."},
        {nine, "There can be at most 8 backup destinations."},
    };
    // Every case has a valid main destination, yet the file is never created. Backup rows are
    // therefore checked before the main destination is stored.
    for (const auto& c : cases) {
        const auto refusal = OSCSettingsForm{"10.0.0.1", "9000", c.rows}.save(preferences);
        ASSERT_TRUE(refusal.has_value()) << c.text;
        EXPECT_EQ(refusal->message(), c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(file)) << "the main destination was stored";
    EXPECT_EQ(posts, 0);
}

TEST_F(OSCSettingsFormTest, BackupsStoredAsNoListAreLeftAloneAndRefusedWhenChanged) {
    const std::string stored = R"({"oscBackupDestinations": "10.0.0.2:53000"})";
    testing::writeFile(file, stored);
    BridgePreferences own(std::make_unique<JsonFilePreferenceStore>(file, nullptr));
    // The stored backups value is a string, not a list. A save that changes backups is refused,
    // and the file keeps its exact content.
    const auto refusal = OSCSettingsForm{"10.0.0.1", "9000", {{"10.0.0.3", "53000"}}}.save(own);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(*refusal, BridgePreferencesError::backupsNotAList());
    EXPECT_EQ(testing::readFile(file), stored);
    // A form with no backup rows still stores the main destination and leaves the string value as
    // it was.
    EXPECT_FALSE((OSCSettingsForm{"10.0.0.1", "9000"}.save(own).has_value()));
    EXPECT_EQ(own.oscConfiguration().host, "10.0.0.1");
    EXPECT_EQ(nlohmann::json::parse(testing::readFile(file))["oscBackupDestinations"],
              "10.0.0.2:53000");
}

} // namespace
} // namespace varnello
