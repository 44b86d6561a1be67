/*
 * Carries the MIDISystem interface over JACK. It keeps a JackMIDIClient for each client reference
 * and maps each endpoint reference to the client that owns its port. Every endpoint call goes
 * through clientOf, so an unknown or disposed endpoint yields -EINVAL, an empty string or
 * serverGone instead of reaching a client. The status of the last failed open is kept so that
 * hintAfterFailure can single out a missing server, with the probe shaping the hint.
 */
#include "outputs/JackMIDISystem.h"

#include "outputs/JackMIDIClient.h"
#include "outputs/LinuxMIDIPlatformProbe.h"
#include "outputs/MIDIFailureHint.h"
#include "outputs/MIDILibraryMessages.h"
#include "outputs/MonotonicHostTime.h"

#include <cerrno>
#include <jack/jack.h>
#include <string>
#include <utility>

namespace varnello {
namespace {

constexpr const char* integerType = "http://www.w3.org/2001/XMLSchema#int";

} // namespace

JackMIDISystem::JackMIDISystem(std::shared_ptr<const MIDIPlatformProbe> probe)
    : probe_(probe ? std::move(probe) : LinuxMIDIPlatformProbe::system()) {
    MIDILibraryMessages::capture();
}

JackMIDISystem::~JackMIDISystem() = default;

MIDIStatus JackMIDISystem::createClient(std::string_view name, MIDIClientRef& client) {
    std::unique_ptr<JackMIDIClient> opened;
    if (const MIDIStatus status = JackMIDIClient::open(name, lossHandler_, opened); status != 0) {
        lastOpenStatus_ = status;
        return status;
    }
    // Clients and endpoints draw from one counter, so a reference never names both a client and an
    // endpoint.
    client = nextRef_++;
    clients_.emplace(client, std::move(opened));
    return 0;
}

MIDIStatus JackMIDISystem::createSource(MIDIClientRef client, std::string_view name,
                                        MIDIEndpointRef& endpoint) {
    const auto found = clients_.find(client);
    if (found == clients_.end()) {
        return -EINVAL;
    }
    if (const MIDIStatus status = found->second->openOutputPort(name); status != 0) {
        return status;
    }
    endpoint = nextRef_++;
    ports_.emplace(endpoint, client);
    return 0;
}

MIDIStatus JackMIDISystem::setStringProperty(MIDIEndpointRef endpoint, MIDIStringProperty property,
                                             std::string_view value) {
    JackMIDIClient* client = clientOf(endpoint);
    if (client == nullptr) {
        return -EINVAL;
    }
    // Any property other than manufacturer is stored under modelKey.
    const char* key = property == MIDIStringProperty::manufacturer ? manufacturerKey : modelKey;
    return client->setPortProperty(key, std::string(value), nullptr);
}

MIDIStatus JackMIDISystem::setIntegerProperty(MIDIEndpointRef endpoint, MIDIIntegerProperty,
                                              std::int32_t value) {
    JackMIDIClient* client = clientOf(endpoint);
    if (client == nullptr) {
        return -EINVAL;
    }
    // The integer is stored as decimal text tagged with integerType: 42 becomes "42".
    return client->setPortProperty(uniqueIDKey, std::to_string(value), integerType);
}

MIDIStatus JackMIDISystem::emit(MIDIEndpointRef endpoint, MIDITimeStamp,
                                std::span<const std::uint8_t> bytes, MIDITicket& ticket) {
    JackMIDIClient* client = clientOf(endpoint);
    return client == nullptr ? -EINVAL : client->write(bytes, ticket);
}

MIDIStatus JackMIDISystem::awaitTaken(MIDIEndpointRef endpoint, MIDITicket ticket) {
    JackMIDIClient* client = clientOf(endpoint);
    // An endpoint that no longer maps to a client is answered as if its server were gone.
    return client == nullptr ? jackStatus::serverGone : client->awaitTaken(ticket);
}

void JackMIDISystem::disposeEndpoint(MIDIEndpointRef endpoint) noexcept {
    if (JackMIDIClient* client = clientOf(endpoint)) {
        client->closeOutputPort();
        ports_.erase(endpoint);
    }
}

void JackMIDISystem::disposeClient(MIDIClientRef client) noexcept {
    // Dropping the client's endpoints before the client keeps every ports_ entry pointing at a
    // live clients_ entry, which clientOf's at() relies on not to throw.
    std::erase_if(ports_, [client](const auto& entry) { return entry.second == client; });
    clients_.erase(client);
}

MIDITimeStamp JackMIDISystem::currentHostTime() const noexcept {
    return monotonicHostTime();
}

std::string JackMIDISystem::describe(MIDIEndpointRef endpoint) const {
    const JackMIDIClient* client = clientOf(endpoint);
    if (client == nullptr) {
        return {};
    }
    const bool pipeWire = probe_->jackLibrary() == MIDIPlatformProbe::JackLibrary::pipeWire;
    // Gives, for example, "JACK (PipeWire), port ‘name:name’" when PipeWire's libjack is the one
    // loaded.
    return std::string(pipeWire ? "JACK (PipeWire)" : "JACK") + ", port \u2018" +
           client->outputPortName() + "\u2019";
}

std::optional<MIDIHint> JackMIDISystem::hintAfterFailure(MIDIStatus status) const {
    // Only "no server answered" has a remedy outside the bridge.
    if (status == 0 || status != lastOpenStatus_ || (-status & JackServerFailed) == 0) {
        return std::nullopt;
    }
    return jackServerFailureHint(*probe_);
}

MIDIStatus JackMIDISystem::clientLoss(MIDIClientRef client) const noexcept {
    const auto found = clients_.find(client);
    // A client the map does not know counts as not lost, 0.
    return found != clients_.end() && found->second->serverGone() ? jackStatus::serverGone : 0;
}

void JackMIDISystem::setLossHandler(LossHandler handler) {
    lossHandler_ = std::move(handler);
}

std::string JackMIDISystem::endpointAddress(MIDIEndpointRef endpoint) const {
    const JackMIDIClient* client = clientOf(endpoint);
    return client != nullptr ? client->outputPortName() : std::string();
}

JackMIDIClient* JackMIDISystem::clientOf(MIDIEndpointRef endpoint) const noexcept {
    const auto found = ports_.find(endpoint);
    return found == ports_.end() ? nullptr : clients_.at(found->second).get();
}

} // namespace varnello
