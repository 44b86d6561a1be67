/*
 * Finds the port that a destination's name stands for, and picks the name to keep for a chosen
 * port. Each search runs over `ports` in the system's order, so the first port that fits wins.
 * Exact client names are tried first, then client names followed by an added suffix, and only then
 * the system's numbers. lastingMIDIDestinationName calls matchMIDIDestination on each of its
 * candidates and keeps one only if it leads back to the same address.
 */
#include "outputs/MIDIDestinationMatch.h"

#include <algorithm>
#include <string>
#include <vector>

namespace varnello {
namespace {

using Port = MIDIPatchbay::Port;

bool allDigits(std::string_view text) noexcept {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name, then a space and whatever the program added ("FLUID Synth (4711)"),
// or a hyphen and digits (JACK's second "fluidsynth-01").
bool beginsWithName(std::string_view clientName, std::string_view name) noexcept {
    // At least one character must follow the name. For name "fluidsynth" (10 characters), client
    // "fluidsynth-" (11) is rejected because 11 <= 11, while "fluidsynth-01" passes. This also
    // keeps `rest` from being empty before front() is read.
    if (clientName.size() <= name.size() + 1 || !clientName.starts_with(name)) {
        return false;
    }
    const auto rest = clientName.substr(name.size());
    // The hyphen needs digits after it: "fluidsynth-01" matches "fluidsynth", but "fluidsynth-x"
    // does not.
    return rest.front() == ' ' || (rest.front() == '-' && allDigits(rest.substr(1)));
}

template <typename ClientTest>
std::optional<Port> portNamed(std::span<const Port> ports, std::string_view portName,
                              ClientTest clientMatches) {
    const auto found = std::find_if(ports.begin(), ports.end(), [&](const Port& port) {
        return clientMatches(port) && port.portName == portName;
    });
    return found == ports.end() ? std::nullopt : std::optional(*found);
}

template <typename ClientTest>
std::optional<Port> firstAccepting(std::span<const Port> ports, ClientTest clientMatches) {
    const auto found = std::find_if(ports.begin(), ports.end(), [&](const Port& port) {
        return clientMatches(port) && port.acceptsConnections;
    });
    return found == ports.end() ? std::nullopt : std::optional(*found);
}

// Steps 1 to 3 for one way of comparing client names.
template <typename ClientNameTest>
std::optional<Port> matchByNames(std::string_view name, std::span<const Port> ports,
                                 ClientNameTest sameClient) {
    // Every colon is tried as the split, from left to right. So "a:b:c" is tried first as client
    // "a" with port "b:c", then as client "a:b" with port "c", and the first split that finds a
    // port is the answer.
    for (auto colon = name.find(':'); colon != std::string_view::npos;
         colon = name.find(':', colon + 1)) {
        const auto client = name.substr(0, colon);
        if (auto port = portNamed(ports, name.substr(colon + 1), [&](const Port& candidate) {
                return sameClient(candidate.clientName, client);
            })) {
            return port;
        }
    }
    // When no split finds a port, the whole name, colons included, is taken as a client's name.
    return firstAccepting(
        ports, [&](const Port& candidate) { return sameClient(candidate.clientName, name); });
}

} // namespace

std::optional<Port> matchMIDIDestination(std::string_view name, std::span<const Port> ports) {
    if (name.empty()) {
        return std::nullopt;
    }
    // Exact names get a full pass of their own first. With both "fluidsynth" and "fluidsynth-01"
    // present, "fluidsynth" finds the first of these and not whichever comes earlier in the list.
    if (auto port = matchByNames(name, ports, [](std::string_view client, std::string_view given) {
            return client == given;
        })) {
        return port;
    }
    if (auto port = matchByNames(name, ports, beginsWithName)) {
        return port;
    }
    // Numbers are tried only when nothing matched by name. So a client that is actually called
    // "128" still wins over the system's client 128.
    if (!namesMIDIDestinationByNumbers(name)) {
        return std::nullopt;
    }
    // "128:0" must equal a whole address, while "128" is compared with each address's client part
    // and takes that client's first accepting port.
    if (name.find(':') != std::string_view::npos) {
        const auto found = std::find_if(ports.begin(), ports.end(),
                                        [name](const Port& port) { return port.address == name; });
        return found == ports.end() ? std::nullopt : std::optional(*found);
    }
    return firstAccepting(
        ports, [name](const Port& port) { return MIDIPatchbay::clientPart(port.address) == name; });
}

// Candidates go from the most lasting to the least: the stripped name, then the full client name,
// then "client:port".
std::string lastingMIDIDestinationName(const Port& port, std::span<const Port> ports) {
    std::vector<std::string> candidates;
    std::string_view client = port.clientName;
    // " (4711)" or JACK's "-01" after the name the program chose.
    if (client.ends_with(')')) {
        // For "FLUID Synth (4711)", `open` is 11, and substr(13, 18 - 11 - 3 = 4) gives "4711", so
        // the candidate is "FLUID Synth". An empty "()" fails allDigits, and `open > 0` rules out
        // a name that is nothing but the suffix.
        const auto open = client.rfind(" (");
        if (open != std::string_view::npos && open > 0 &&
            allDigits(client.substr(open + 2, client.size() - open - 3))) {
            candidates.emplace_back(client.substr(0, open));
        }
    } else if (const auto hyphen = client.rfind('-'); hyphen != std::string_view::npos &&
                                                      hyphen > 0 &&
                                                      allDigits(client.substr(hyphen + 1))) {
        candidates.emplace_back(client.substr(0, hyphen));
    }
    candidates.emplace_back(client);
    candidates.push_back(port.clientName + ":" + port.portName);
    for (const auto& candidate : candidates) {
        const auto found = matchMIDIDestination(candidate, ports);
        // A shorter name may find another port first, such as an earlier instance of the same
        // program. Such a name is passed over.
        if (found && found->address == port.address) {
            return candidate;
        }
    }
    return port.address;
}

// "128:0" and "128" qualify; "128:" and ":0" do not, because allDigits rejects an empty part.
bool namesMIDIDestinationByNumbers(std::string_view name) noexcept {
    const auto colon = name.find(':');
    if (colon == std::string_view::npos) {
        return allDigits(name);
    }
    return allDigits(name.substr(0, colon)) && allDigits(name.substr(colon + 1));
}

} // namespace varnello
