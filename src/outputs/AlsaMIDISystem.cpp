/*
 * Maps the MIDI system's numeric client and endpoint references onto ALSA sequencer clients and
 * their port numbers. createClient opens an AlsaSequencer and files it under a fresh reference;
 * createSource asks that sequencer for a readable port and records the pair of client reference
 * and port number under another fresh reference. Every later endpoint call finds its Port entry,
 * then its owning sequencer through clients_, so each Port entry must name a client still held in
 * clients_. Clients and endpoints draw on one counter, so no reference is handed out twice.
 */
#include "outputs/AlsaMIDISystem.h"

#include "outputs/AlsaSequencer.h"
#include "outputs/LinuxMIDIPlatformProbe.h"
#include "outputs/MIDIFailureHint.h"
#include "outputs/MIDILibraryMessages.h"
#include "outputs/MonotonicHostTime.h"

#include <cerrno>
#include <string>

namespace varnello {

// A null probe is replaced by the Linux system probe, so probe_ is never null when
// hintAfterFailure dereferences it.
AlsaMIDISystem::AlsaMIDISystem(std::shared_ptr<const MIDIPlatformProbe> probe)
    : probe_(probe ? std::move(probe) : LinuxMIDIPlatformProbe::system()) {
    MIDILibraryMessages::capture();
}

AlsaMIDISystem::~AlsaMIDISystem() = default;

MIDIStatus AlsaMIDISystem::createClient(std::string_view name, MIDIClientRef& client) {
    std::unique_ptr<AlsaSequencer> sequencer;
    // On failure neither the counter nor client is changed.
    if (const MIDIStatus status = AlsaSequencer::open(name, sequencer); status != 0) {
        return status;
    }
    // One counter for both kinds: client 1, its first source 2, a second client 3.
    client = nextRef_++;
    clients_.emplace(client, std::move(sequencer));
    return 0;
}

MIDIStatus AlsaMIDISystem::createSource(MIDIClientRef client, std::string_view name,
                                        MIDIEndpointRef& endpoint) {
    const auto found = clients_.find(client);
    if (found == clients_.end()) {
        // An unknown client reference gets -EINVAL.
        return -EINVAL;
    }
    int number = 0;
    if (const MIDIStatus status = found->second->createReadablePort(name, number); status != 0) {
        return status;
    }
    endpoint = nextRef_++;
    ports_.emplace(endpoint, Port{client, number});
    return 0;
}

MIDIStatus AlsaMIDISystem::setStringProperty(MIDIEndpointRef endpoint, MIDIStringProperty,
                                             std::string_view) {
    // This tells a known endpoint (-ENOTSUP) from an unknown one (-EINVAL).
    return ports_.contains(endpoint) ? -ENOTSUP : -EINVAL;
}

MIDIStatus AlsaMIDISystem::setIntegerProperty(MIDIEndpointRef endpoint, MIDIIntegerProperty,
                                              std::int32_t) {
    return ports_.contains(endpoint) ? -ENOTSUP : -EINVAL;
}

// The time stamp and ticket go unused: sendMIDI delivers directly, and the ticket is left as the
// caller passed it.
MIDIStatus AlsaMIDISystem::emit(MIDIEndpointRef endpoint, MIDITimeStamp,
                                std::span<const std::uint8_t> bytes, MIDITicket&) {
    const auto found = ports_.find(endpoint);
    if (found == ports_.end()) {
        return -EINVAL;
    }
    // at() relies on the rule that a Port's client is still in clients_, which disposeClient keeps
    // by erasing ports first.
    return clients_.at(found->second.client)->sendMIDI(found->second.number, bytes);
}

void AlsaMIDISystem::disposeEndpoint(MIDIEndpointRef endpoint) noexcept {
    const auto found = ports_.find(endpoint);
    if (found == ports_.end()) {
        return;
    }
    // deletePort's status is not checked; the entry is erased either way.
    clients_.at(found->second.client)->deletePort(found->second.number);
    ports_.erase(found);
}

void AlsaMIDISystem::disposeClient(MIDIClientRef client) noexcept {
    // Closing the sequencer client removes its ports with it.
    std::erase_if(ports_, [client](const auto& entry) { return entry.second.client == client; });
    // Erased after its ports, so no entry is left naming a missing sequencer; an unknown client
    // erases nothing.
    clients_.erase(client);
}

MIDITimeStamp AlsaMIDISystem::currentHostTime() const noexcept {
    return monotonicHostTime();
}

// Empty for an unknown endpoint; otherwise, for example, client 128 with port 0 reads "ALSA
// sequencer, client 128 ‘name’, port 0".
std::string AlsaMIDISystem::describe(MIDIEndpointRef endpoint) const {
    const auto found = ports_.find(endpoint);
    if (found == ports_.end()) {
        return {};
    }
    const AlsaSequencer& sequencer = *clients_.at(found->second.client);
    return "ALSA sequencer, client " + std::to_string(sequencer.clientID()) + " \u2018" +
           sequencer.clientName() + "\u2019, port " + std::to_string(found->second.number);
}

std::optional<MIDIHint> AlsaMIDISystem::hintAfterFailure(MIDIStatus status) const {
    return sequencerFailureHint(status, *probe_);
}

// An unknown client reports 0, the same as one that still works.
MIDIStatus AlsaMIDISystem::clientLoss(MIDIClientRef client) const noexcept {
    const auto found = clients_.find(client);
    return found == clients_.end() ? 0 : found->second->loss();
}

// Client ID 128 and port 2 give "128:2"; empty for an unknown endpoint.
std::string AlsaMIDISystem::endpointAddress(MIDIEndpointRef endpoint) const {
    const auto found = ports_.find(endpoint);
    if (found == ports_.end()) {
        return {};
    }
    return std::to_string(clients_.at(found->second.client)->clientID()) + ":" +
           std::to_string(found->second.number);
}

} // namespace varnello
