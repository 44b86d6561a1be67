/*
 * Turns MIDI destination views and edits into the JSON objects that the bridge sends over the
 * session bus, and turns those objects into the text the command prints. The same text path serves
 * JSON from a bridge and JSON built locally when none runs. midiDestinationsWithoutBridge builds
 * that local view. The text functions read members with get, so a member of the wrong type throws
 * a nlohmann::json exception.
 */
#include "app/MIDIDestinationReport.h"

#include "app/BridgeStatusReport.h"
#include "outputs/MIDIDestinationMatch.h"

#include <algorithm>

namespace varnello {
namespace {

// Any other system name falls back to a general title.
std::string systemTitle(const std::string& system) {
    if (system == "alsa") {
        return "the ALSA sequencer";
    }
    if (system == "jack") {
        return "the JACK server";
    }
    return "the MIDI system";
}

std::string quoted(const std::string& name) {
    // Wraps the name in curly single quotes (U+2018, U+2019).
    return "\u2018" + name + "\u2019";
}

} // namespace

nlohmann::json midiDestinationListReport(const MIDIDestinationsView& view, std::string_view system,
                                         bool running) {
    // Built as an explicit array, so an empty view still gives [] and never null.
    nlohmann::json offers = nlohmann::json::array();
    for (const MIDIDestinationOffer& offer : view.offers) {
        offers.push_back({{"address", offer.address},
                          {"client", offer.clientName},
                          {"port", offer.portName},
                          {"named", offer.named},
                          {"connected", offer.connected}});
    }
    // Destinations use the same form as the status report.
    return {{"system", std::string(system)},
            {"running", running},
            {"available", view.available},
            {"destinations", midiDestinationsReport(view)},
            {"offers", std::move(offers)}};
}

std::string midiDestinationListText(const nlohmann::json& report) {
    const std::string system = report["system"].get<std::string>();
    const bool running = report["running"].get<bool>();
    std::string text;
    // Three cases: the system cannot be seen; it can but offers nothing; or the offers are listed.
    if (!report["available"].get<bool>()) {
        text += "The destinations of " + systemTitle(system) + " cannot be seen now.\n";
    } else if (report["offers"].empty()) {
        text += systemTitle(system) + " offers no MIDI destination.\n";
    } else {
        // The legend changes when not running, because "connected" is then always false.
        text += "MIDI destinations of " + systemTitle(system) +
                (running ? " (* named, + connected):\n"
                         : " (* named; Varnello Bridge is not running, so none is connected):\n");
        for (const nlohmann::json& offer : report["offers"]) {
            const std::string title =
                offer["client"].get<std::string>() + ":" + offer["port"].get<std::string>();
            const std::string address = offer["address"].get<std::string>();
            // Each line is a "*" column, then a "+" column, then client:port. The address is added
            // in parentheses only when it differs from that title: client "Synth" with port "In"
            // at address "Synth:In" prints no suffix.
            text += std::string(offer["named"].get<bool>() ? "  * " : "    ") +
                    (offer["connected"].get<bool>() ? "+ " : "  ") + title +
                    (address != title ? "  (" + address + ")" : "") + "\n";
        }
    }
    // Named destinations are listed even when the system cannot be seen.
    if (report["destinations"].empty()) {
        text += "No destination is named: varnello-bridge midi connect NAME names one.\n";
    } else {
        text += "Named in \u201cmidiDestinations\u201d:\n";
        for (const nlohmann::json& destination : report["destinations"]) {
            text += "  " + destination["line"].get<std::string>() + "\n";
        }
    }
    return text;
}

nlohmann::json midiDestinationEditReport(const MIDIDestinationEdit& edit) {
    // Starts at notNamed, so the switch only overwrites it for the other three outcomes.
    const char* outcome = "notNamed";
    switch (edit.outcome) {
    case MIDIDestinationEdit::Outcome::added:
        outcome = "added";
        break;
    case MIDIDestinationEdit::Outcome::alreadyNamed:
        outcome = "alreadyNamed";
        break;
    case MIDIDestinationEdit::Outcome::removed:
        outcome = "removed";
        break;
    case MIDIDestinationEdit::Outcome::notNamed:
        break;
    }
    return {{"outcome", outcome}, {"present", edit.present}};
}

std::string midiDestinationEditText(const std::string& name, const nlohmann::json& answer,
                                    bool running) {
    const std::string outcome = answer["outcome"].get<std::string>();
    // Any outcome other than these three is treated as added.
    if (outcome == "alreadyNamed") {
        return quoted(name) + " is already a MIDI destination.\n";
    }
    if (outcome == "removed") {
        return "Removed " + quoted(name) + " from the MIDI destinations" +
               (running ? "; the bridge no longer keeps it connected (a connection it did not "
                          "make stays).\n"
                        : ".\n");
    }
    if (outcome == "notNamed") {
        return quoted(name) + " is not a MIDI destination.\n";
    }
    std::string text = "Added " + quoted(name) + " to the MIDI destinations.";
    // Presence is mentioned only when nothing answers to the name.
    if (!answer["present"].get<bool>()) {
        text += " Nothing called " + quoted(name) +
                " is present now; it is kept, and connected when it appears.";
    }
    if (!running) {
        text += " Varnello Bridge is not running: it connects its MIDI destinations when it "
                "starts.";
    }
    return text + "\n";
}

MIDIDestinationsView midiDestinationsWithoutBridge(const std::vector<MIDIPatchbay::Port>& ports,
                                                   const std::vector<std::string>& names) {
    MIDIDestinationsView view;
    // Always available, since the caller already opened the MIDI system to get the ports.
    view.available = true;
    for (const auto& name : names) {
        const auto port = matchMIDIDestination(name, ports);
        // A name that finds a port is notConnected, with that port's address; otherwise it is
        // notPresent, with an empty address.
        view.destinations.push_back(
            {name,
             port ? MIDIDestinationState::notConnected : MIDIDestinationState::notPresent,
             port ? port->address : std::string(),
             {}});
    }
    for (const MIDIPatchbay::Port& port : ports) {
        // A port counts as named when any destination resolved to its address.
        const bool named = std::any_of(
            view.destinations.begin(), view.destinations.end(),
            [&](const MIDIDestinationStatus& status) { return status.address == port.address; });
        // A port that refuses connections is still shown when a name found it; connected is always
        // false here.
        if (port.acceptsConnections || named) {
            view.offers.push_back({port.address, port.clientName, port.portName, named, false});
        }
    }
    return view;
}

} // namespace varnello
