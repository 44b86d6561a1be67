/*
 * Sets or removes environment variables, and when the scope ends restores each one's earlier
 * value, or its absence.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnello::testing {

// Sets environment variables for one scope and puts the old values back.
class ScopedEnvironment {
public:
    // A null `value` removes the variable. Each call records the value it replaced, even for a
    // name that was set before.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        // Restoring newest first undoes repeated sets of one name: a name that was unset and then
        // set twice goes back to its first value, then is unset.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace varnello::testing
