/*
 * Checks the backup OSC destinations and the host and port rules they share. oscBackupList returns
 * the usable entries of oscBackupDestinations with one problem per skipped entry, or a single
 * problem when the value is not a list. Adding and removing apply the same checks and cap the list
 * at eight. A refused change throws BridgePreferencesError with the refusal text and leaves the
 * file untouched. Saving keeps extra entry fields and invalid entries, and oscDestinationFromText
 * applies the same rules to host:port texts.
 */
#include "PreferencesFixture.h"
#include "core/BridgePreferences.h"
#include "core/BridgePreferencesError.h"
#include "core/OSCDestinationRules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varnello {
namespace {

using Fixture = testing::PreferencesFixture;
using Destinations = std::vector<OSCBackupDestination>;

const std::string notAList = "The preference \u2018oscBackupDestinations\u2019 is not a list of "
                             "backup destinations; correct or remove it in the preferences file.";

// Builds the text of a per-entry problem; position counts entries from 1 in the stored array.
std::string ignored(int position, const std::string& reason) {
    return "Backup destination " + std::to_string(position) + " is ignored: " + reason;
}

std::string entries(int count) {
    std::string list = "[";
    for (int i = 1; i <= count; ++i) {
        list += (i > 1 ? ", " : "") + std::string(R"({"host": "10.0.0.)") + std::to_string(i) +
                R"(", "port": 53000})";
    }
    return list + "]";
}

Destinations firstHosts(int count) {
    Destinations destinations;
    for (int i = 1; i <= count; ++i) {
        destinations.push_back({"10.0.0." + std::to_string(i), 53000});
    }
    return destinations;
}

TEST_F(Fixture, BackupListServesTheGoodEntriesAndNamesEveryOther) {
    const std::string host = "Enter a valid host name or IP address.";
    const std::string port = "The UDP port must be between 1 and 65535.";
    const std::string object = "A backup destination must be an object with a host and a port.";
    const std::string tooMany = "There can be at most 8 backup destinations.";
    struct Case {
        std::optional<std::string> stored; // the key's value, nullopt for none
        Destinations destinations;
        std::vector<std::string> problems;
    };
    // In the long case only the last entry is served; an extra "name" field does not stop it. The
    // others fail for being non-objects, having a missing or non-string host, or having a port
    // that is 0, too large, negative, text, the float 9e3 or missing. Entry 14 is bad in both host
    // and port and is named for its host. In the next case " a " trims to "a", so it repeats a:1
    // and is dropped, while a:2 differs by its port and stays.
    const Case cases[] = {
        {std::nullopt, {}, {}},
        {"[]", {}, {}},
        {R"([{"host": "10.0.0.2", "port": 53000}, {"host": " \tbackup.example\n", "port": 1}])",
         {{"10.0.0.2", 53000}, {"backup.example", 1}},
         {}},
        {R"("10.0.0.2:53000")", {}, {notAList}},
        {R"({"host": "10.0.0.2", "port": 53000})", {}, {notAList}},
        {"null", {}, {notAList}},
        {R"([1, "10.0.0.2:53000", [], {"host": "a b", "port": 1}, {"port": 9000},
             {"host": 7, "port": 9000}, {"host": "x", "port": 0}, {"host": "x", "port": 65536},
             {"host": "x", "port": -1}, {"host": "x", "port": "9000"}, {"host": "x", "port": 9e3},
             {"host": "x", "port": 18446744073709551615}, {"host": "x"},
             {"host": "", "port": 0}, {"host": "ok", "port": 65535, "name": "left rig"}])",
         {{"ok", 65535}},
         {ignored(1, object), ignored(2, object), ignored(3, object), ignored(4, host),
          ignored(5, host), ignored(6, host), ignored(7, port), ignored(8, port), ignored(9, port),
          ignored(10, port), ignored(11, port), ignored(12, port), ignored(13, port),
          ignored(14, host)}},
        {R"([{"host": "a", "port": 1}, {"host": " a ", "port": 1}, {"host": "a", "port": 2}])",
         {{"a", 1}, {"a", 2}},
         {ignored(2, "\u2018a:1\u2019 is already a backup destination.")}},
        {entries(10), firstHosts(8), {ignored(9, tooMany), ignored(10, tooMany)}},
        // Entries left out do not count towards the eight.
        {R"([{"host": "bad host", "port": 1}, )" + entries(8).substr(1),
         firstHosts(8),
         {ignored(1, host)}},
    };
    // Each case writes its value under oscBackupDestinations in a fresh file; with nullopt no file
    // is written.
    for (const auto& c : cases) {
        testing::TemporaryFolder caseFolder;
        file = caseFolder.path() / "preferences.json";
        if (c.stored) {
            testing::writeFile(file, R"({"oscBackupDestinations": )" + *c.stored + "}");
        }
        const OSCBackupList list = makePreferences()->oscBackupList();
        const auto label = c.stored.value_or("(absent)");
        EXPECT_EQ(list.destinations(), c.destinations) << label;
        EXPECT_EQ(list.problems(), c.problems) << label;
    }
}

// Accepted adds are trimmed and kept in order, and IPv6 literals such as ::1 pass the host rule.
TEST_F(Fixture, BackupsAreAddedAndRemovedByTheDestinationRules) {
    auto preferences = makePreferences();
    preferences->addOSCBackupDestination("  10.0.0.2 \n", 53000);
    preferences->addOSCBackupDestination("::1", 9000);
    EXPECT_EQ(preferences->oscBackupList().destinations(),
              (Destinations{{"10.0.0.2", 53000}, {"::1", 9000}}));
    EXPECT_EQ(notifications.size(), 2U);

    const struct {
        bool add;
        std::string host;
        std::int64_t port;
        std::string refusal;
    } refused[] = {
        {true, "studio mac", 53000, "Enter a valid host name or IP address."},
        {true, "", 0, "Enter a valid host name or IP address."},
        {true, "10.0.0.3", 0, "The UDP port must be between 1 and 65535."},
        {true, "10.0.0.3", 65536, "The UDP port must be between 1 and 65535."},
        {true, " 10.0.0.2", 53000, "\u201810.0.0.2:53000\u2019 is already a backup destination."},
        {false, "10.0.0.9", 53000, "\u201810.0.0.9:53000\u2019 is not a backup destination."},
        {false, "10.0.0.2", 0, "The UDP port must be between 1 and 65535."},
    };
    // Every refusal below must leave the file identical to this snapshot and post nothing.
    // Duplicates are found after trimming, and a remove checks the port before looking the entry
    // up.
    const std::string before = testing::readFile(file);
    for (const auto& c : refused) {
        try {
            if (c.add) {
                preferences->addOSCBackupDestination(c.host, c.port);
            } else {
                preferences->removeOSCBackupDestination(c.host, c.port);
            }
            ADD_FAILURE() << c.host << ":" << c.port << " was taken";
        } catch (const BridgePreferencesError& error) {
            EXPECT_EQ(error.message(), c.refusal) << c.host << ":" << c.port;
        }
    }
    EXPECT_EQ(testing::readFile(file), before) << "a refused change touched the file";
    EXPECT_EQ(notifications.size(), 2U);

    for (int i = 3; preferences->oscBackupList().destinations().size() < 8; ++i) {
        preferences->addOSCBackupDestination("10.0.0." + std::to_string(i), 53000);
    }
    EXPECT_THROW(preferences->addOSCBackupDestination("10.0.0.99", 53000), BridgePreferencesError);
    // Removal trims the host too, so " ::1 " matches the stored ::1; the six entries left keep
    // their order.
    preferences->removeOSCBackupDestination(" ::1 ", 9000);
    preferences->removeOSCBackupDestination("10.0.0.2", 53000);
    EXPECT_EQ(preferences->oscBackupList().destinations(), (Destinations{{"10.0.0.3", 53000},
                                                                         {"10.0.0.4", 53000},
                                                                         {"10.0.0.5", 53000},
                                                                         {"10.0.0.6", 53000},
                                                                         {"10.0.0.7", 53000},
                                                                         {"10.0.0.8", 53000}}));
}

// Saving c:3 and a:1 puts the new list first. a:1 keeps the name field of its stored entry, the
// unusable "bad host" entry is kept after them, and the duplicate a:1 and b:2 are dropped, which
// leaves the bad entry at position 3.
TEST_F(Fixture, SavingBackupsKeepsWhatTheBridgeDoesNotUse) {
    testing::writeFile(file, R"({"laterSetting": [1, "two"], "oscForwardingPort": 8000,
        "oscBackupDestinations": [{"host": "a", "port": 1, "name": "left rig"},
            {"host": "bad host", "port": 1}, {"host": "a", "port": 1}, {"host": "b", "port": 2}]})");
    auto preferences = makePreferences();
    preferences->saveOSCBackupDestinations(Destinations{{"c", 3}, {"a", 1}});
    EXPECT_EQ(nlohmann::json::parse(testing::readFile(file)), nlohmann::json::parse(R"({
        "laterSetting": [1, "two"], "oscForwardingPort": 8000,
        "oscBackupDestinations": [{"host": "c", "port": 3},
            {"host": "a", "port": 1, "name": "left rig"}, {"host": "bad host", "port": 1}]})"));
    EXPECT_EQ(preferences->oscBackupList().problems(),
              std::vector{ignored(3, "Enter a valid host name or IP address.")});
    EXPECT_EQ(notifications.size(), 1U);
}

// When the value is not a list, both an add and a whole-list save are refused with the notAList
// text, so a value the list never showed is not overwritten.
TEST_F(Fixture, BackupsThatAreNoListAreNeverReplacedUnseen) {
    const std::string stored = R"({"oscBackupDestinations": "10.0.0.2:53000"})";
    testing::writeFile(file, stored);
    auto preferences = makePreferences();
    for (const auto& change : std::vector<std::function<void()>>{
             [&] { preferences->addOSCBackupDestination("10.0.0.3", 53000); },
             [&] { preferences->saveOSCBackupDestinations({}); },
         }) {
        try {
            change();
            ADD_FAILURE() << "the value was replaced";
        } catch (const BridgePreferencesError& error) {
            EXPECT_EQ(error.message(), notAList);
        }
    }
    EXPECT_EQ(testing::readFile(file), stored);
    EXPECT_TRUE(notifications.empty());
    // The main destination is its own key and is saved all the same.
    preferences->saveOSCDestination("10.0.0.1", 9000);
    EXPECT_EQ(nlohmann::json::parse(testing::readFile(file))["oscBackupDestinations"],
              "10.0.0.2:53000");
}

// oscDestinationFromText either returns the parsed destination or throws with the refusal. An
// unbracketed host is split from the port at the last colon, so "::1:9000" gives ::1. The port
// must be plain digits from 1 to 65535, and spaces around the host are dropped. A text without a
// colon is refused for its port, even an empty one; with a colon, a bad host is named first, as
// "studio mac:abc" shows.
TEST(OSCDestinationRulesTest, TextsAreReadByTheSameRules) {
    const std::string host = "Enter a valid host name or IP address.";
    const std::string port = "The UDP port must be between 1 and 65535.";
    const struct {
        std::string text;
        std::optional<OSCBackupDestination> destination;
        std::string refusal;
    } cases[] = {
        {"10.0.0.2:53000", OSCBackupDestination{"10.0.0.2", 53000}, ""},
        {"backup.example:1", OSCBackupDestination{"backup.example", 1}, ""},
        {" 10.0.0.2 :65535", OSCBackupDestination{"10.0.0.2", 65535}, ""},
        {"[::1]:9000", OSCBackupDestination{"::1", 9000}, ""},
        {"::1:9000", OSCBackupDestination{"::1", 9000}, ""},
        {"[fe80::1%lo]:9000", OSCBackupDestination{"fe80::1%lo", 9000}, ""},
        {"backup.example", std::nullopt, port},
        {"backup.example:", std::nullopt, port},
        {"backup.example:0", std::nullopt, port},
        {"backup.example:65536", std::nullopt, port},
        {"backup.example:-1", std::nullopt, port},
        {"backup.example:+1", std::nullopt, port},
        {"backup.example:9000x", std::nullopt, port},
        {"backup.example:99999999999999999999", std::nullopt, port},
        {"[::1]9000", std::nullopt, port},
        {":9000", std::nullopt, host},
        {"studio mac:9000", std::nullopt, host},
        {"studio mac:abc", std::nullopt, host},
        {"", std::nullopt, port},
    };
    // A case passes either by returning its expected value or by throwing. A throw is accepted
    // only for cases without a destination, and it must carry the expected refusal.
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(oscDestinationFromText(c.text), c.destination) << c.text;
        } catch (const BridgePreferencesError& error) {
            EXPECT_FALSE(c.destination) << c.text << ": " << error.message();
            EXPECT_EQ(error.message(), c.refusal) << c.text;
        }
    }
}

} // namespace
} // namespace varnello
