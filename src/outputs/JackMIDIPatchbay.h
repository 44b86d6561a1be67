#pragma once

#include "outputs/MIDIPatchbay.h"

#include <jack/jack.h>
#include <memory>
#include <string_view>

namespace varnello {

// A JACK server's MIDI ports and connections (jackd, or PipeWire's JACK
// layer), seen through a JACK client of its own without ports
// ("Varnello destinations"), which hears clients and ports come and go and
// connections change through JACK's callbacks. Those run on JACK's thread and
// only pass the news on. Never starts a server. Statuses: the client's
// opening reports JACK's status bits, negated; a refused connection
// connectionRefused.
class JackMIDIPatchbay final : public MIDIPatchbay {
public:
    static constexpr std::string_view clientName = "Varnello destinations";
    // JACK says no more than that.
    static constexpr MIDIStatus connectionRefused = -3101;

    JackMIDIPatchbay() = default;
    ~JackMIDIPatchbay() override;

    JackMIDIPatchbay(const JackMIDIPatchbay&) = delete;
    JackMIDIPatchbay& operator=(const JackMIDIPatchbay&) = delete;

    MIDIStatus open(EventHandler onEvent) override;
    void close() noexcept override;
    std::vector<Port> inputPorts() override;
    std::optional<std::vector<std::string>> connectionsFrom(const std::string& source) override;
    MIDIStatus connect(const std::string& source, const std::string& destination) override;
    MIDIStatus disconnect(const std::string& source, const std::string& destination) override;
    std::string describe(MIDIStatus status) const override;

private:
    struct ClientCloser {
        void operator()(jack_client_t* client) const noexcept { jack_client_close(client); }
    };

    // JACK's callbacks; see JackMIDIClient on why they hold off cancellation.
    static void clientRegistered(const char* name, int registered, void* context);
    static void portRegistered(jack_port_id_t port, int registered, void* context);
    static void portsConnected(jack_port_id_t a, jack_port_id_t b, int connected, void* context);
    static void portRenamed(jack_port_id_t port, const char* oldName, const char* newName,
                            void* context);
    static void serverShutDown(void* context);
    void tell(const Event& event) noexcept;

    std::unique_ptr<jack_client_t, ClientCloser> client_;
    EventHandler onEvent_;
};

} // namespace varnello
