/*
 * Picks between two MIDI systems at the first createClient that one of them accepts, and forwards
 * every other call to the one picked. Until then serving() yields the preferred system, so calls
 * made before any client reach it. chosen_ points into preferred_ or fallback_, which live as long
 * as this object does. fallbackStatus_ keeps the fallback's failure so hintAfterFailure can weigh
 * both systems.
 */
#include "outputs/FallbackMIDISystem.h"

#include <cassert>
#include <utility>

namespace varnello {

FallbackMIDISystem::FallbackMIDISystem(std::unique_ptr<MIDISystem> preferred,
                                       std::unique_ptr<MIDISystem> fallback)
    : preferred_(std::move(preferred)), fallback_(std::move(fallback)) {
    // Both must be non-null: serving() and createClient dereference them unchecked.
    assert(preferred_ && fallback_);
}

MIDIStatus FallbackMIDISystem::createClient(std::string_view name, MIDIClientRef& client) {
    // Once chosen, a failure of the chosen system is returned as it is and never retried on the
    // other.
    if (chosen_ != nullptr) {
        return chosen_->createClient(name, client);
    }
    const MIDIStatus preferredStatus = preferred_->createClient(name, client);
    if (preferredStatus == 0) {
        chosen_ = preferred_.get();
        return 0;
    }
    // Tried only after the preferred system refused; its status is kept even on success.
    fallbackStatus_ = fallback_->createClient(name, client);
    if (fallbackStatus_ == 0) {
        chosen_ = fallback_.get();
        return 0;
    }
    // When both fail, say the preferred with -ENOENT and the fallback with -EACCES, the caller
    // gets -ENOENT and fallbackStatus_ keeps -EACCES.
    return preferredStatus;
}

MIDIStatus FallbackMIDISystem::createSource(MIDIClientRef client, std::string_view name,
                                            MIDIEndpointRef& endpoint) {
    return serving().createSource(client, name, endpoint);
}

MIDIStatus FallbackMIDISystem::setStringProperty(MIDIEndpointRef endpoint,
                                                 MIDIStringProperty property,
                                                 std::string_view value) {
    return serving().setStringProperty(endpoint, property, value);
}

MIDIStatus FallbackMIDISystem::setIntegerProperty(MIDIEndpointRef endpoint,
                                                  MIDIIntegerProperty property,
                                                  std::int32_t value) {
    return serving().setIntegerProperty(endpoint, property, value);
}

MIDIStatus FallbackMIDISystem::emit(MIDIEndpointRef endpoint, MIDITimeStamp timeStamp,
                                    std::span<const std::uint8_t> bytes, MIDITicket& ticket) {
    return serving().emit(endpoint, timeStamp, bytes, ticket);
}

MIDIStatus FallbackMIDISystem::awaitTaken(MIDIEndpointRef endpoint, MIDITicket ticket) {
    return serving().awaitTaken(endpoint, ticket);
}

void FallbackMIDISystem::disposeEndpoint(MIDIEndpointRef endpoint) noexcept {
    serving().disposeEndpoint(endpoint);
}

void FallbackMIDISystem::disposeClient(MIDIClientRef client) noexcept {
    serving().disposeClient(client);
}

MIDITimeStamp FallbackMIDISystem::currentHostTime() const noexcept {
    return serving().currentHostTime();
}

std::string FallbackMIDISystem::describe(MIDIEndpointRef endpoint) const {
    return serving().describe(endpoint);
}

std::optional<MIDIHint> FallbackMIDISystem::hintAfterFailure(MIDIStatus status) const {
    if (chosen_ != nullptr) {
        return chosen_->hintAfterFailure(status);
    }
    // The preferred system judges the caller's status.
    const std::optional<MIDIHint> preferred = preferred_->hintAfterFailure(status);
    if (preferred == MIDIHint::sequencerModuleNotLoaded ||
        preferred == MIDIHint::sequencerNotPermitted) {
        return preferred;
    }
    // The fallback is judged on its own status from the last createClient, not on the caller's.
    if (const auto fallback = fallback_->hintAfterFailure(fallbackStatus_)) {
        return fallback;
    }
    // Neither gave a hint the checks above take, so the preferred one's stands, possibly none.
    return preferred;
}

MIDIStatus FallbackMIDISystem::clientLoss(MIDIClientRef client) const noexcept {
    return serving().clientLoss(client);
}

void FallbackMIDISystem::setLossHandler(LossHandler handler) {
    // Copied to the preferred, then moved into the fallback; the copy has to come first.
    preferred_->setLossHandler(handler);
    fallback_->setLossHandler(std::move(handler));
}

std::string_view FallbackMIDISystem::systemName() const noexcept {
    return serving().systemName();
}

std::string FallbackMIDISystem::endpointAddress(MIDIEndpointRef endpoint) const {
    return serving().endpointAddress(endpoint);
}

MIDISystem& FallbackMIDISystem::serving() const noexcept {
    // Before any client settles the choice, calls reach the preferred system.
    return chosen_ != nullptr ? *chosen_ : *preferred_;
}

} // namespace varnello
