/*
 * Builds the tray menu as a flat list of MenuEntry values: from a snapshot of the running bridge,
 * or as a short error menu when it could not start. It also renders that list as one line of JSON
 * for diagnostics. The text helpers compose single lines and are callable on their own.
 * describeTrayMenu walks the same entries recursively, naming actions and check marks through the
 * local switch functions.
 */
#include "app/TrayMenuModel.h"

#include "app/OperatorText.h"

#include <nlohmann/json.hpp>

namespace varnello {

namespace {

// Names each action for the JSON dump. The trailing return covers values outside the enumerators,
// which a switch on an enum can still receive.
const char* actionName(MenuAction action) noexcept {
    switch (action) {
    case MenuAction::none:
        return "none";
    case MenuAction::toggleOSC:
        return "toggleOSC";
    case MenuAction::configureOSC:
        return "configureOSC";
    case MenuAction::copyBridgeIdentifier:
        return "copyBridgeIdentifier";
    case MenuAction::quitApplication:
        return "quitApplication";
    case MenuAction::toggleMIDIDestination:
        return "toggleMIDIDestination";
    }
    return "none";
}

const char* checkMarkName(MenuEntry::CheckMark mark) noexcept {
    switch (mark) {
    case MenuEntry::CheckMark::none:
        return "none";
    case MenuEntry::CheckMark::off:
        return "off";
    case MenuEntry::CheckMark::on:
        return "on";
    }
    return "none";
}

} // namespace

std::string connectedClientsText(std::int64_t count) {
    // Only exactly one takes the singular; 0 gives "0 iPads connected".
    if (count == 1) {
        return "1 iPad connected";
    }
    return std::to_string(count) + " iPads connected";
}

std::vector<std::string> midiProblemLines(MIDIConnectionState state, const std::string& error,
                                          const std::string& hint) {
    // A connected port, or a lost one without error text, yields no lines, so a hint is never
    // shown alone.
    if (state == MIDIConnectionState::connected || error.empty()) {
        return {};
    }
    std::vector<std::string> lines{
        (state == MIDIConnectionState::notOpened ? "Startup error: " : "MIDI output lost: ") +
        error};
    if (!hint.empty()) {
        lines.push_back(hint);
    }
    return lines;
}

std::vector<std::string> midiProblemLines(const MIDIOutputStatus& midi) {
    // An absent failure or hint becomes an empty string, which the overload above treats as no
    // error or no hint.
    return midiProblemLines(midi.state, midi.failure ? midi.failure->message() : std::string(),
                            midi.hint ? std::string(midiHintText(*midi.hint)) : std::string());
}

std::string midiPortTitle(const MIDIDestinationOffer& offer) {
    return offer.clientName + ":" + offer.portName;
}

MenuEntry midiDestinationsSubmenu(const MIDIDestinationsView& view) {
    std::vector<MenuEntry> entries;
    for (const MIDIDestinationOffer& offer : view.offers) {
        // Each offer becomes a checkable entry that carries its address as the argument, checked
        // when offer.named is set.
        entries.push_back(MenuEntry::choice(midiPortTitle(offer), MenuAction::toggleMIDIDestination,
                                            offer.address, offer.named));
    }
    // An empty submenu still gets one information line, so the user can tell "nothing offered"
    // apart from "MIDI system unavailable".
    if (entries.empty()) {
        entries.push_back(
            MenuEntry::information(view.available ? "None found" : "Not available now"));
    }
    return MenuEntry::submenu("MIDI destinations", std::move(entries));
}

std::string oscDestinationText(const OSCForwardingConfiguration& osc) {
    return "OSC to " + osc.host + ":" + std::to_string(osc.port);
}

std::string oscBackupLine(const OSCBackupStatus& backup, bool forwardingEnabled) {
    return "Backup " + backup.destination.text() + " \u2014 " +
           (forwardingEnabled ? backup.state.text() : std::string("off"));
}

TrayMenuModel makeTrayMenuModel(const std::optional<RunningBridgeView>& running,
                                const std::optional<std::string>& launchError,
                                LaunchErrorKind launchErrorKind) {
    // A lambda, so the same pointer line is produced in both the running branch and the failed
    // branch.
    const auto ledgerStatusPointer = [] {
        return MenuEntry::information(std::string(operatorText(OperatorText::ledgerStatusPointer)));
    };
    TrayMenuModel menu;
    menu.push_back(MenuEntry::information("Varnello Bridge"));
    if (running) {
        const OSCForwardingConfiguration& osc = running->oscConfiguration;
        menu.push_back(MenuEntry::information(running->serverState.statusText()));
        if (running->preferencesWarning) {
            menu.push_back(MenuEntry::information(*running->preferencesWarning));
        }
        menu.push_back(MenuEntry::information(connectedClientsText(running->connectedClientCount)));
        if (running->lastCue) {
            menu.push_back(MenuEntry::information(lastCueMenuLine(*running->lastCue)));
        }
        menu.push_back(MenuEntry::separator());
        menu.push_back(MenuEntry::information("MIDI port: Varnello Bridge"));
        for (const std::string& line : midiProblemLines(running->midi)) {
            menu.push_back(MenuEntry::information(line));
        }
        for (const MIDIDestinationStatus& destination : running->midiDestinations.destinations) {
            menu.push_back(MenuEntry::information(midiDestinationLine(destination)));
        }
        menu.push_back(midiDestinationsSubmenu(running->midiDestinations));
        // With ledgerFillShownFromPercent at 80, a fill of 79 percent adds nothing and 80 adds the
        // fill line. The pointer to the ledger command joins it only once the ledger reports full.
        if (const int percent = running->ledgerFill.percent();
            percent >= ledgerFillShownFromPercent) {
            menu.push_back(MenuEntry::information(ledgerFillLine(percent)));
            if (running->ledgerFill.full()) {
                menu.push_back(ledgerStatusPointer());
            }
        }
        menu.push_back(MenuEntry::command(oscDestinationText(osc), MenuAction::toggleOSC, {},
                                          osc.isEnabled ? MenuEntry::CheckMark::on
                                                        : MenuEntry::CheckMark::off));
        for (const OSCBackupStatus& backup : running->oscBackups) {
            menu.push_back(MenuEntry::information(oscBackupLine(backup, osc.isEnabled)));
        }
        menu.push_back(
            MenuEntry::command("OSC-instellingen\u2026", MenuAction::configureOSC, "Ctrl+,"));
        menu.push_back(MenuEntry::separator());
        menu.push_back(MenuEntry::command("Kopieer Bridge-ID", MenuAction::copyBridgeIdentifier));
    } else {
        // Without a running bridge, a missing launch error still shows as "Startup error:
        // unknown".
        menu.push_back(MenuEntry::information("Startup error: " + launchError.value_or("unknown")));
        if (launchErrorKind == LaunchErrorKind::ledger) {
            menu.push_back(ledgerStatusPointer());
        }
    }
    // The quit entry ends both menu shapes, so the bridge can be stopped from the tray whether or
    // not it started.
    menu.push_back(MenuEntry::separator());
    menu.push_back(
        MenuEntry::command("Stop Varnello Bridge", MenuAction::quitApplication, "Ctrl+Q"));
    return menu;
}

namespace {

// Separators become {"separator": true} alone. Every other entry carries title, enabled, action,
// shortcut and check, adds argument only when it is non-empty, and recurses into a submenu's
// children.
nlohmann::json describedEntries(const std::vector<MenuEntry>& menu) {
    nlohmann::json entries = nlohmann::json::array();
    for (const MenuEntry& entry : menu) {
        if (entry.kind == MenuEntry::Kind::separator) {
            entries.push_back({{"separator", true}});
            continue;
        }
        nlohmann::json described = {{"title", entry.title},
                                    {"enabled", entry.enabled},
                                    {"action", actionName(entry.action)},
                                    {"shortcut", entry.shortcut},
                                    {"check", checkMarkName(entry.checkMark)}};
        if (!entry.argument.empty()) {
            described["argument"] = entry.argument;
        }
        if (entry.kind == MenuEntry::Kind::submenu) {
            described["submenu"] = describedEntries(entry.entries);
        }
        entries.push_back(std::move(described));
    }
    return entries;
}

} // namespace

// Indent -1 keeps the whole dump on one line.
std::string describeTrayMenu(const TrayMenuModel& menu) {
    // Titles come from the network, the preferences and the MIDI system: never
    // let a bad byte stop the dump.
    return describedEntries(menu).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace varnello
