#pragma once

#include "app/MenuEntry.h"
#include "app/RecentCues.h"
#include "ledger/LedgerFill.h"
#include "outputs/MIDIDestinationStatus.h"
#include "outputs/MIDIOutputStatus.h"
#include "outputs/OSCBackupStatus.h"
#include "outputs/OSCForwardingConfiguration.h"
#include "server/BridgeServerState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnello {

// The tray menu, top to bottom.
using TrayMenuModel = std::vector<MenuEntry>;

// What the menu shows of a bridge whose coordinator exists, read at rebuild time.
struct RunningBridgeView {
    BridgeServerState serverState = BridgeServerState::stopped();
    std::int64_t connectedClientCount = 0;
    OSCForwardingConfiguration oscConfiguration;
    LedgerFill ledgerFill;
    MIDIOutputStatus midi;
    MIDIDestinationsView midiDestinations;
    // The last cue answered, while the front end shows cues.
    std::optional<CueLine> lastCue = std::nullopt;
    std::vector<OSCBackupStatus> oscBackups{};
    // Shown under the state while the preferences file cannot be read.
    std::optional<std::string> preferencesWarning = std::nullopt;
};

// From this fill on, the menu shows how full the ledger is.
inline constexpr int ledgerFillShownFromPercent = 80;

// Why the bridge could not start, as far as the menu cares: a ledger that needs a
// person's attention gets a line that points to the ledger command.
enum class LaunchErrorKind { other, ledger };

// The menu for a running bridge, or, without one, the reduced menu that shows why
// it could not start. A pure function; thread-safe.
TrayMenuModel makeTrayMenuModel(const std::optional<RunningBridgeView>& running,
                                const std::optional<std::string>& launchError,
                                LaunchErrorKind launchErrorKind = LaunchErrorKind::other);

// "OSC to <host>:<port>".
std::string oscDestinationText(const OSCForwardingConfiguration& osc);

// "Backup 10.0.0.2:53000 \u2014 sending", with the backup's state, or "off" while
// forwarding is switched off, since backups follow the main destination's switch.
std::string oscBackupLine(const OSCBackupStatus& backup, bool forwardingEnabled);
// Below the MIDI port line while the port is not there: why ("Startup error: …"
// before it was ever opened, "MIDI output lost: …" after), then, on a line of its
// own, the hint. Nothing while it is there, or when no error is given.
std::vector<std::string> midiProblemLines(MIDIConnectionState state, const std::string& error,
                                          const std::string& hint);
std::vector<std::string> midiProblemLines(const MIDIOutputStatus& midi);

// "1 iPad connected", otherwise "<count> iPads connected".
std::string connectedClientsText(std::int64_t count);

// The submenu of the destinations the MIDI system offers, each with a check mark
// when a name finds it, choosing it naming it or no longer.
MenuEntry midiDestinationsSubmenu(const MIDIDestinationsView& view);

// "FLUID Synth (4711):Synth input port (4711:0)": a port as a name that finds it.
std::string midiPortTitle(const MIDIDestinationOffer& offer);

// The menu as one line of JSON, for the diagnostic printed when
// VARNELLO_PRINT_MENU is set (see the README's "Diagnostics").
std::string describeTrayMenu(const TrayMenuModel& menu);

} // namespace varnello
