/*
 * The edits of the MIDI destination preference, for the `midi` command and for the menu. Naming
 * and unnaming report what happened as a MIDIDestinationEdit. Toggling works from a view's offers
 * and the names that resolved to them.
 */
#include "app/MIDIDestinationEditing.h"

#include "outputs/MIDIDestinationMatch.h"

#include <algorithm>

namespace varnello {

std::vector<MIDIPatchbay::Port> offeredPorts(const MIDIDestinationsView& view) {
    std::vector<MIDIPatchbay::Port> ports;
    for (const MIDIDestinationOffer& offer : view.offers) {
        // Every offer is listed as accepting connections, whatever the real port allows.
        ports.push_back({offer.address, offer.clientName, offer.portName, true});
    }
    return ports;
}

MIDIDestinationEdit nameMIDIDestination(BridgePreferences& preferences, const std::string& name,
                                        const std::vector<MIDIPatchbay::Port>& ports) {
    // Presence is checked against the given ports only; it does not decide whether the name is
    // added.
    const bool present = matchMIDIDestination(name, ports).has_value();
    const bool added = preferences.addMIDIDestination(name);
    // A false return from addMIDIDestination is reported as alreadyNamed.
    return {added ? MIDIDestinationEdit::Outcome::added
                  : MIDIDestinationEdit::Outcome::alreadyNamed,
            present};
}

MIDIDestinationEdit unnameMIDIDestination(BridgePreferences& preferences, const std::string& name) {
    const bool removed = preferences.removeMIDIDestination(name);
    // present is always false for a removal.
    return {removed ? MIDIDestinationEdit::Outcome::removed
                    : MIDIDestinationEdit::Outcome::notNamed,
            false};
}

void toggleMIDIDestination(BridgePreferences& preferences, const MIDIDestinationsView& view,
                           const std::string& address) {
    bool named = false;
    // Every name resolved to this address is removed, not just the first, since several names can
    // find one port.
    for (const MIDIDestinationStatus& destination : view.destinations) {
        if (destination.address == address) {
            named = true;
            preferences.removeMIDIDestination(destination.name);
        }
    }
    if (named) {
        return;
    }
    // When no name found the port, it is looked for among the offers; an address that is not
    // offered changes nothing.
    const auto ports = offeredPorts(view);
    const auto port = std::find_if(ports.begin(), ports.end(), [&](const MIDIPatchbay::Port& p) {
        return p.address == address;
    });
    if (port != ports.end()) {
        // The name is chosen against all offered ports, so it can tell this port apart from the
        // others.
        preferences.addMIDIDestination(lastingMIDIDestinationName(*port, ports));
    }
}

} // namespace varnello
