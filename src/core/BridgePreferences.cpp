/*
 * Reads and writes the bridge's settings through a PreferenceStore, turning typed store values
 * into OSC and MIDI settings. Each setter checks its input, writes its keys, then calls
 * postDidChange, which runs the observers on the calling thread. Backup edits all go through
 * saveOSCBackupDestinations, and MIDI edits through saveMIDIDestinations, so checking and
 * notifying each happen in one place. The main-thread checks compare against the thread that
 * constructed the object.
 */
#include "core/BridgePreferences.h"

#include "core/BridgePreferencesError.h"
#include "core/OSCDestinationRules.h"
#include "support/TcpPort.h"

#include <algorithm>
#include <cassert>

namespace varnello {
namespace {

constexpr std::int64_t maximumPort = 65535;
// A default-constructed configuration supplies every value the store lacks or cannot read as the
// asked type.
const OSCForwardingConfiguration defaults;

} // namespace

BridgePreferences::BridgePreferences(std::unique_ptr<PreferenceStore> store)
    : store_(std::move(store)), mainThread_(std::this_thread::get_id()) {}

OSCForwardingConfiguration BridgePreferences::oscConfiguration() const {
    static constexpr PreferenceKey keys[] = {
        {enabledKey, PreferenceType::boolean},
        {hostKey, PreferenceType::text},
        {portKey, PreferenceType::integer},
    };
    // One optional per key, in the order of keys: 0 is enabled, 1 is host, 2 is port.
    const auto values = store_->read(keys);
    OSCForwardingConfiguration configuration = defaults;
    if (values[0]) {
        configuration.isEnabled = std::get<bool>(*values[0]);
    }
    if (values[1]) {
        configuration.host = std::get<std::string>(*values[1]);
    }
    if (values[2]) {
        const auto port = std::get<std::int64_t>(*values[2]);
        // An out-of-range port keeps the default rather than being narrowed. 70000 would wrap to
        // 4464 as a uint16_t, so it is ignored.
        if (port >= 1 && port <= maximumPort) {
            configuration.port = static_cast<std::uint16_t>(port);
        }
    }
    return configuration;
}

std::optional<std::string> BridgePreferences::damage() const {
    return store_->damage();
}

std::optional<std::uint16_t> BridgePreferences::iPadPort() const {
    const auto stored = store_->storedJson(iPadPortKey);
    if (!stored) {
        return std::nullopt;
    }
    // A JSON integer's text is its plain decimal digits; a string, a fraction or a
    // negative number is refused by the same reading as --port.
    const auto port = parseTcpPort(*stored);
    if (!port) {
        throw BridgePreferencesError::invalidIPadPort(*stored);
    }
    return port;
}

void BridgePreferences::saveOSCDestination(std::string_view host, std::int64_t port) {
    assertOnMainThread();
    // Checked before anything is written, so a rejected host or port leaves the store and the
    // observers untouched.
    OSCBackupDestination destination = validOSCDestination(host, port);
    const std::pair<std::string_view, PreferenceValue> values[] = {
        {hostKey, std::move(destination.host)},
        {portKey, std::int64_t{destination.port}},
    };
    store_->write(values);
    postDidChange();
}

void BridgePreferences::setOSCForwardingEnabled(bool enabled) {
    assertOnMainThread();
    const std::pair<std::string_view, PreferenceValue> values[] = {{enabledKey, enabled}};
    store_->write(values);
    postDidChange();
}

OSCBackupList BridgePreferences::oscBackupList() const {
    return OSCBackupList::read(store_->storedJson(backupsKey));
}

void BridgePreferences::saveOSCBackupDestinations(
    std::span<const OSCBackupDestination> destinations) {
    assertOnMainThread();
    std::vector<OSCBackupDestination> checked;
    checked.reserve(destinations.size());
    for (const OSCBackupDestination& destination : destinations) {
        // Each entry is checked again here, so an invalid host or port throws before the store is
        // touched.
        checked.push_back(validOSCDestination(destination.host, destination.port));
    }
    const std::pair<std::string_view, PreferenceValue> values[] = {
        {backupsKey, PreferenceJson{oscBackupList().storedWith(checked)}},
    };
    store_->write(values);
    postDidChange();
}

void BridgePreferences::addOSCBackupDestination(std::string_view host, std::int64_t port) {
    // Appends to the serving list and saves the whole list, so an addition obeys the same rules as
    // a full save.
    std::vector<OSCBackupDestination> destinations = oscBackupList().destinations();
    destinations.push_back(validOSCDestination(host, port));
    saveOSCBackupDestinations(destinations);
}

void BridgePreferences::removeOSCBackupDestination(std::string_view host, std::int64_t port) {
    // The arguments go through the same check first, so the comparison uses the host as it would
    // be stored.
    const OSCBackupDestination removed = validOSCDestination(host, port);
    std::vector<OSCBackupDestination> destinations = oscBackupList().destinations();
    // std::erase removes every equal entry and returns how many there were. Zero means the
    // destination is not among the serving ones.
    if (std::erase(destinations, removed) == 0) {
        throw BridgePreferencesError::backupNotListed(removed.text());
    }
    saveOSCBackupDestinations(destinations);
}

std::vector<std::string> BridgePreferences::midiDestinations() const {
    static constexpr PreferenceKey keys[] = {{midiDestinationsKey, PreferenceType::textList}};
    const auto values = store_->read(keys);
    std::vector<std::string> names;
    if (values[0]) {
        for (auto& name : std::get<std::vector<std::string>>(*values[0])) {
            // Keeps the first occurrence and its position: ["A","B","A"] yields ["A","B"].
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(std::move(name));
            }
        }
    }
    return names;
}

bool BridgePreferences::addMIDIDestination(std::string_view name) {
    assertOnMainThread();
    auto names = midiDestinations();
    // Already listed: nothing is written and no notification goes out.
    if (std::find(names.begin(), names.end(), name) != names.end()) {
        return false;
    }
    names.emplace_back(name);
    saveMIDIDestinations(std::move(names));
    return true;
}

bool BridgePreferences::removeMIDIDestination(std::string_view name) {
    assertOnMainThread();
    auto names = midiDestinations();
    if (std::erase(names, name) == 0) {
        return false;
    }
    saveMIDIDestinations(std::move(names));
    return true;
}

void BridgePreferences::saveMIDIDestinations(std::vector<std::string> names) {
    const std::pair<std::string_view, PreferenceValue> values[] = {
        {midiDestinationsKey, std::move(names)}};
    store_->write(values);
    postDidChange();
}

BridgePreferences::ObserverToken BridgePreferences::addObserver(Observer observer) {
    assertOnMainThread();
    // Tokens start at 1 and only increase, so a removed observer's token is not handed out again.
    const auto token = nextToken_++;
    observers_.emplace_back(token, std::move(observer));
    return token;
}

void BridgePreferences::removeObserver(ObserverToken token) noexcept {
    assertOnMainThread();
    std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void BridgePreferences::postDidChange() {
    const Notification notification{didChangeNotification, this};
    // A copy, because observers may change the list while they run.
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) {
        // Checked against the live list, so an observer removed by an earlier one during this post
        // is skipped. Observers added during the post are not in the copy and wait for the next
        // post.
        const bool stillObserving =
            std::any_of(observers_.begin(), observers_.end(),
                        [token = token](const auto& entry) { return entry.first == token; });
        if (stillObserving) {
            observer(notification);
        }
    }
}

void BridgePreferences::assertOnMainThread() const noexcept {
    // Checks only in builds where assert is active.
    assert(std::this_thread::get_id() == mainThread_);
}

} // namespace varnello
