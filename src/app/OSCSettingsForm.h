#pragma once

#include "core/BridgePreferences.h"
#include "core/BridgePreferencesError.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnello {

// The texts of the OSC settings dialog, the main destination's two fields and a
// row of two for each backup, and what became of them. Main thread (it writes
// the preferences).
struct OSCSettingsForm {
    // One backup as its two cells read.
    struct BackupRow {
        std::string hostText;
        std::string portText;

        friend bool operator==(const BackupRow&, const BackupRow&) = default;
    };

    std::string hostText;
    std::string portText;
    // In the order cues go to them.
    std::vector<BackupRow> backups{};

    static constexpr std::string_view messageText = "OSC Output";
    static constexpr std::string_view informativeText =
        "Varnello Bridge sends argument-free OSC messages to this destination over UDP by "
        "default.";
    static constexpr std::string_view hostLabel = "Host";
    static constexpr std::string_view portLabel = "UDP port";
    static constexpr std::string_view hostPlaceholder = "127.0.0.1";
    static constexpr std::string_view portPlaceholder = "9000";
    static constexpr std::string_view saveButton = "Save";
    static constexpr std::string_view cancelButton = "Cancel";
    static constexpr int fieldColumnWidth = 220;
    static constexpr int rowSpacing = 8;
    static constexpr std::string_view backupsLabel = "Backups";
    static constexpr std::string_view backupsInformativeText =
        "Every cue also goes to each backup, after the destination above, in this order.";
    static constexpr std::string_view addBackupButton = "Add backup";
    static constexpr std::string_view removeBackupButton = "Remove backup";

    // The fields as the dialog opens: the configured host and port, and the
    // backups that serve.
    static OSCSettingsForm filledFrom(const OSCForwardingConfiguration& configuration,
                                      const std::vector<OSCBackupDestination>& backups);

    // Stores what "Save" was pressed on: each host text and the number at the start
    // of each port text, the main destination first, then the backups when they
    // changed. Every field is checked before anything is stored, by the
    // preferences' rules; returns the first refusal, in which case nothing was
    // stored; nothing when all was stored.
    std::optional<BridgePreferencesError> save(BridgePreferences& preferences) const;
};

// The number a text starts with, read the way a text field's integer value is:
// leading white space skipped, an optional sign, then decimal digits; 0 when
// there are none; clamped to the 64-bit range. Thread-safe.
std::int64_t leadingInteger(std::string_view text) noexcept;

} // namespace varnello
