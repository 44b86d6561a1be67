/*
 * Turns the stored JSON text of the backup destinations into the serving list and back. read
 * parses the text, checks each entry through validOSCDestination, and sorts it into the serving
 * destinations with its text, the entries left out with theirs, or a dropped repeat, recording one
 * problem each. storedWith builds the array to save from those kept texts, so it works from the
 * list read out of the value it replaces.
 */
#include "core/OSCBackupList.h"

#include "core/BridgePreferencesError.h"
#include "core/OSCDestinationRules.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace varnello {
namespace {

using nlohmann::json;

std::string compact(const json& value) {
    // No indentation, and bytes that are not UTF-8 are replaced rather than thrown on, so every
    // entry has a text to keep.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Throws BridgePreferencesError when the entry cannot serve.
OSCBackupDestination destinationOf(const json& entry) {
    if (!entry.is_object()) {
        throw BridgePreferencesError::invalidBackupEntry();
    }
    const auto host = entry.find("host");
    if (host == entry.end() || !host->is_string()) {
        throw BridgePreferencesError::invalidHost();
    }
    const auto port = entry.find("port");
    // A port that is missing, not an integer (9000.0 or "9000"), or an unsigned value above 65535
    // stays 0 and fails as invalidPort; the unsigned check keeps a huge value from reaching
    // get<std::int64_t>.
    std::int64_t number = 0; // out of range unless an integer says otherwise
    if (port != entry.end() && port->is_number_integer() &&
        (!port->is_number_unsigned() || port->get<std::uint64_t>() <= 65535)) {
        number = port->get<std::int64_t>();
    }
    return validOSCDestination(host->get_ref<const std::string&>(), number);
}

std::string problem(std::size_t index, const BridgePreferencesError& error) {
    return "Backup destination " + std::to_string(index + 1) + " is ignored: " + error.message();
}

} // namespace

OSCBackupList OSCBackupList::read(const std::optional<std::string>& storedJson) {
    OSCBackupList list;
    if (!storedJson) {
        return list;
    }
    // Without exceptions a malformed text parses to a discarded value, which is not an array and
    // so reads as no list.
    const json stored = json::parse(*storedJson, nullptr, false);
    if (!stored.is_array()) {
        list.isList_ = false;
        list.problems_.push_back(BridgePreferencesError::backupsNotAList().message());
        return list;
    }
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const json& entry = stored[i];
        try {
            const OSCBackupDestination destination = destinationOf(entry);
            if (std::find(list.destinations_.begin(), list.destinations_.end(), destination) !=
                list.destinations_.end()) {
                // A repeat says nothing the first does not: not kept when the list is saved.
                list.problems_.push_back(
                    problem(i, BridgePreferencesError::duplicateBackup(destination.text())));
                continue;
            }
            // Checked after the repeat test, so a repeat of a serving entry is still reported as a
            // repeat; the ninth distinct valid entry onward goes to leftOut_.
            if (list.destinations_.size() == maximumOSCBackupDestinations) {
                throw BridgePreferencesError::tooManyBackups();
            }
            list.destinations_.push_back(destination);
            list.entries_.push_back(compact(entry));
        } catch (const BridgePreferencesError& error) {
            list.leftOut_.push_back(compact(entry));
            list.problems_.push_back(problem(i, error));
        }
    }
    return list;
}

std::string OSCBackupList::storedWith(std::span<const OSCBackupDestination> destinations) const {
    if (!isList_) {
        throw BridgePreferencesError::backupsNotAList();
    }
    if (destinations.size() > maximumOSCBackupDestinations) {
        throw BridgePreferencesError::tooManyBackups();
    }
    json stored = json::array();
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        const OSCBackupDestination& destination = destinations[i];
        // A destination given twice in the new list is refused rather than saved once.
        if (std::find(destinations.begin(), destinations.begin() + static_cast<std::ptrdiff_t>(i),
                      destination) != destinations.begin() + static_cast<std::ptrdiff_t>(i)) {
            throw BridgePreferencesError::duplicateBackup(destination.text());
        }
        const auto known = std::find(destinations_.begin(), destinations_.end(), destination);
        if (known != destinations_.end()) {
            // Reparses the text kept at read, so any extra fields of a known entry are written
            // back unchanged.
            stored.push_back(
                json::parse(entries_[static_cast<std::size_t>(known - destinations_.begin())]));
        } else {
            stored.push_back(json{{"host", destination.host}, {"port", destination.port}});
        }
    }
    // Appended after the chosen ones and not counted against the maximum, so unusable entries
    // survive a save.
    for (const std::string& entry : leftOut_) {
        stored.push_back(json::parse(entry));
    }
    return compact(stored);
}

} // namespace varnello
