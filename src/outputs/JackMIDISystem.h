#pragma once

#include "outputs/MIDIBackendChoice.h"
#include "outputs/MIDIPlatformProbe.h"
#include "outputs/MIDISystem.h"

#include <map>
#include <memory>

namespace varnello {

class JackMIDIClient;

// The MIDI system over JACK (jackd, or PipeWire's JACK layer): a client is a
// JACK client of a server that already runs, a source is its one MIDI output
// port, and the properties become JACK metadata of that port. A client whose
// server went away is lost (jackStatus::serverGone). A packet counts as taken
// once a process cycle wrote it into the port buffer (awaitTaken). Statuses are
// fixed negative codes (see JackMIDIClient.h); JACK's own messages are kept by
// MIDILibraryMessages. Not thread-safe: one caller at a time.
class JackMIDISystem final : public MIDISystem {
public:
    // Metadata keys of the port's properties.
    static constexpr const char* manufacturerKey = "urn:orvane:TessaroBridge:midi:manufacturer";
    static constexpr const char* modelKey = "urn:orvane:TessaroBridge:midi:model";
    static constexpr const char* uniqueIDKey = "urn:orvane:TessaroBridge:midi:uniqueID";

    // The probe judges failures; the computer's own when none is given.
    explicit JackMIDISystem(std::shared_ptr<const MIDIPlatformProbe> probe = nullptr);
    ~JackMIDISystem() override;

    MIDIStatus createClient(std::string_view name, MIDIClientRef& client) override;
    MIDIStatus createSource(MIDIClientRef client, std::string_view name,
                            MIDIEndpointRef& endpoint) override;
    MIDIStatus setStringProperty(MIDIEndpointRef endpoint, MIDIStringProperty property,
                                 std::string_view value) override;
    MIDIStatus setIntegerProperty(MIDIEndpointRef endpoint, MIDIIntegerProperty property,
                                  std::int32_t value) override;
    MIDIStatus emit(MIDIEndpointRef endpoint, MIDITimeStamp timeStamp,
                    std::span<const std::uint8_t> bytes, MIDITicket& ticket) override;
    MIDIStatus awaitTaken(MIDIEndpointRef endpoint, MIDITicket ticket) override;
    void disposeEndpoint(MIDIEndpointRef endpoint) noexcept override;
    void disposeClient(MIDIClientRef client) noexcept override;
    std::string_view systemName() const noexcept override {
        return midiBackendChoiceName(MIDIBackendChoice::jack);
    }
    MIDITimeStamp currentHostTime() const noexcept override;
    std::string describe(MIDIEndpointRef endpoint) const override;
    std::optional<MIDIHint> hintAfterFailure(MIDIStatus status) const override;
    MIDIStatus clientLoss(MIDIClientRef client) const noexcept override;
    void setLossHandler(LossHandler handler) override;
    std::string endpointAddress(MIDIEndpointRef endpoint) const override;

private:
    JackMIDIClient* clientOf(MIDIEndpointRef endpoint) const noexcept;

    std::shared_ptr<const MIDIPlatformProbe> probe_;
    LossHandler lossHandler_;
    // The status of the last client that could not be opened.
    MIDIStatus lastOpenStatus_ = 0;
    MIDIObjectRef nextRef_ = 1;
    std::map<MIDIClientRef, std::unique_ptr<JackMIDIClient>> clients_;
    std::map<MIDIEndpointRef, MIDIClientRef> ports_;
};

} // namespace varnello
