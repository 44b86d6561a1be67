#pragma once

#include "outputs/OSCBackupDestination.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varnello {

// The preference "oscBackupDestinations" as stored: a JSON array of objects
// {"host": text, "port": integer}. Each entry must pass the rules a person's
// entry passes (OSCDestinationRules), must not repeat an earlier one, and at
// most maximumOSCBackupDestinations serve; the others are left out, each with
// the reason. Entries are kept as written, so that saving a new list keeps
// whatever else an entry holds and every entry left out but repeats. A plain
// value. Thread-safe.
class OSCBackupList {
public:
    // The key's value as compact JSON text; nullopt when absent. Never throws.
    static OSCBackupList read(const std::optional<std::string>& storedJson);

    // Those that serve, in their order.
    const std::vector<OSCBackupDestination>& destinations() const noexcept { return destinations_; }
    // One English text per entry left out, or for a value that is no list
    // ("Backup destination 3 is ignored: Enter a valid host name or IP address.").
    const std::vector<std::string>& problems() const noexcept { return problems_; }

    // The JSON text to store for `destinations`: each as its entry was written
    // when it was there already, then the entries left out but repeats. Throws
    // BridgePreferencesError: backupsNotAList when the stored value is no list
    // (it is never replaced unseen), tooManyBackups, duplicateBackup.
    std::string storedWith(std::span<const OSCBackupDestination> destinations) const;

    friend bool operator==(const OSCBackupList&, const OSCBackupList&) = default;

private:
    std::vector<OSCBackupDestination> destinations_;
    std::vector<std::string> entries_; // of destinations_, as written
    std::vector<std::string> leftOut_; // as written
    std::vector<std::string> problems_;
    bool isList_ = true;
};

} // namespace varnello
