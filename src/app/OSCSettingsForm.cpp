/*
 * Converts between the OSC settings dialog's texts and the stored preferences. filledFrom renders
 * the configured destination and backups as host and decimal port texts. save reads each port text
 * through leadingInteger and passes every destination to validOSCDestination; only after all of
 * them pass does it write the main destination, and then the backups when they differ from what is
 * stored. Any BridgePreferencesError thrown along the way becomes save's result.
 */
#include "app/OSCSettingsForm.h"

#include "core/OSCDestinationRules.h"
#include "support/UnicodeScalars.h"

#include <limits>

namespace varnello {

namespace {

// The byte length of the UTF-8 sequence that starts with this byte, 0 when it
// cannot start one.
std::size_t sequenceLength(unsigned char lead) noexcept {
    // Sorted by high bits: 0xxxxxxx is one byte, while 110xxxxx, 1110xxxx and 11110xxx lead two,
    // three and four bytes. Continuation bytes and 0xF8 upward give 0. Example: 0xE2 & 0xF0 is
    // 0xE0, so 3.
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 0;
}

// How many leading bytes of the text are white-space scalars.
std::size_t leadingWhiteSpace(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t length = sequenceLength(static_cast<unsigned char>(text[offset]));
        if (length == 0 || offset + length > text.size()) {
            break;
        }
        const auto scalars = utf8Scalars(text.substr(offset, length));
        // Each sequence must decode to exactly one white-space scalar; anything else, invalid
        // sequences included, ends the run.
        if (!scalars || scalars->size() != 1 || !isWhiteSpaceScalar(scalars->front())) {
            break;
        }
        offset += length;
    }
    return offset;
}

} // namespace

std::int64_t leadingInteger(std::string_view text) noexcept {
    std::size_t offset = 0;
    try {
        offset = leadingWhiteSpace(text);
    } catch (...) {
        return 0;
    }
    bool negative = false;
    if (offset < text.size() && (text[offset] == '+' || text[offset] == '-')) {
        negative = text[offset] == '-';
        ++offset;
    }
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    bool clamped = false;
    for (; offset < text.size() && text[offset] >= '0' && text[offset] <= '9'; ++offset) {
        const int digit = text[offset] - '0';
        // Tests whether value * 10 + digit would pass the maximum, without overflowing. Example:
        // value 922337203685477580 takes digit 7 to exactly the maximum, but digit 8 clamps; later
        // digits are still consumed and ignored.
        if (clamped || value > (limit - digit) / 10) {
            clamped = true;
            continue;
        }
        value = value * 10 + digit;
    }
    if (clamped) {
        // So "-9223372036854775808", clamped on its last digit, still reads exactly as the
        // minimum.
        return negative ? std::numeric_limits<std::int64_t>::min() : limit;
    }
    return negative ? -value : value;
}

OSCSettingsForm OSCSettingsForm::filledFrom(const OSCForwardingConfiguration& configuration,
                                            const std::vector<OSCBackupDestination>& backups) {
    OSCSettingsForm form{configuration.host, std::to_string(configuration.port)};
    for (const OSCBackupDestination& backup : backups) {
        form.backups.push_back({backup.host, std::to_string(backup.port)});
    }
    return form;
}

std::optional<BridgePreferencesError> OSCSettingsForm::save(BridgePreferences& preferences) const {
    try {
        validOSCDestination(hostText, leadingInteger(portText));
        std::vector<OSCBackupDestination> destinations;
        for (const BackupRow& row : backups) {
            destinations.push_back(validOSCDestination(row.hostText, leadingInteger(row.portText)));
        }
        const OSCBackupList stored = preferences.oscBackupList();
        const bool backupsChanged = destinations != stored.destinations();
        if (backupsChanged) {
            // The list's own rules too, before the main destination is stored.
            stored.storedWith(destinations);
        }
        preferences.saveOSCDestination(hostText, leadingInteger(portText));
        if (backupsChanged) {
            preferences.saveOSCBackupDestinations(destinations);
        }
    } catch (const BridgePreferencesError& error) {
        return error;
    }
    return std::nullopt;
}

} // namespace varnello
