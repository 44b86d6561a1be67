/*
 * Checks the data and config base folders against the XDG rules for each mix of HOME,
 * XDG_DATA_HOME and XDG_CONFIG_HOME. When HOME is missing or relative, the expected home comes
 * from the password database entry for the current user.
 */
#include "support/UserDirectories.h"

#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace varnello {
namespace {

std::string passwordDatabaseHome() {
    const passwd* entry = ::getpwuid(::getuid());
    // Empty when the account has no entry or no home field, which the test treats as a reason to
    // stop.
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(UserDirectories, BaseFoldersFollowTheXDGRules) {
    const std::string fromDatabase = passwordDatabaseHome();
    // An absolute database home is required because the fallback rows build their expectations
    // from it.
    ASSERT_TRUE(fromDatabase.starts_with('/')) << "this account has no home folder";
    struct Case {
        const char* home;
        const char* dataHome;
        const char* configHome;
        std::string data;
        std::string config;
    };
    const Case cases[] = {
        {"/home/ann", nullptr, nullptr, "/home/ann/.local/share", "/home/ann/.config"},
        {"/home/ann", "/data", "/settings", "/data", "/settings"},
        // Relative or empty values are not valid base folders and are ignored.
        {"/home/ann", "relative/data", "", "/home/ann/.local/share", "/home/ann/.config"},
        // Without a usable $HOME the password database names the home folder.
        {"relative/home", nullptr, nullptr, fromDatabase + "/.local/share",
         fromDatabase + "/.config"},
        {nullptr, nullptr, "/settings", fromDatabase + "/.local/share", "/settings"},
    };
    for (const auto& c : cases) {
        testing::ScopedEnvironment environment;
        environment.set("HOME", c.home);
        environment.set("XDG_DATA_HOME", c.dataHome);
        environment.set("XDG_CONFIG_HOME", c.configHome);
        EXPECT_EQ(userDataHome(), c.data) << (c.home ? c.home : "(no HOME)");
        EXPECT_EQ(userConfigHome(), c.config) << (c.home ? c.home : "(no HOME)");
    }
}

} // namespace
} // namespace varnello
