#include "outputs/MIDISystemProbe.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <memory>

namespace varnello {

namespace {

constexpr const char* probeName = "Varnello Bridge doctor";

void ignoreJackMessage(const char*) {}

// ALSA's library prints every failed open to standard error; the status says it.
void ignoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

struct SequencerCloser {
    void operator()(snd_seq_t* sequencer) const noexcept { snd_seq_close(sequencer); }
};
struct ClientInfoFree {
    void operator()(snd_seq_client_info_t* info) const noexcept { snd_seq_client_info_free(info); }
};
struct PortInfoFree {
    void operator()(snd_seq_port_info_t* info) const noexcept { snd_seq_port_info_free(info); }
};
struct JackClientCloser {
    void operator()(jack_client_t* client) const noexcept { jack_client_close(client); }
};

MIDISystemProbe probeSequencer() {
    MIDISystemProbe probe;
    snd_lib_error_set_handler(&ignoreAlsaMessage);
    snd_seq_t* opened = nullptr;
    if (const int status = snd_seq_open(&opened, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
        status < 0) {
        probe.status = status;
        return probe;
    }
    const std::unique_ptr<snd_seq_t, SequencerCloser> sequencer(opened);
    snd_seq_set_client_name(sequencer.get(), probeName);
    snd_seq_client_info_t* rawClient = nullptr;
    snd_seq_port_info_t* rawPort = nullptr;
    if (snd_seq_client_info_malloc(&rawClient) < 0) {
        return probe;
    }
    const std::unique_ptr<snd_seq_client_info_t, ClientInfoFree> client(rawClient);
    if (snd_seq_port_info_malloc(&rawPort) < 0) {
        return probe;
    }
    const std::unique_ptr<snd_seq_port_info_t, PortInfoFree> port(rawPort);
    const int self = snd_seq_client_id(sequencer.get());
    constexpr unsigned int takesIn = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    snd_seq_client_info_set_client(client.get(), -1);
    while (snd_seq_query_next_client(sequencer.get(), client.get()) >= 0) {
        const int id = snd_seq_client_info_get_client(client.get());
        if (id == self) {
            continue;
        }
        snd_seq_port_info_set_client(port.get(), id);
        snd_seq_port_info_set_port(port.get(), -1);
        while (snd_seq_query_next_port(sequencer.get(), port.get()) >= 0) {
            const unsigned int capabilities = snd_seq_port_info_get_capability(port.get());
            if ((capabilities & takesIn) == takesIn &&
                (capabilities & SND_SEQ_PORT_CAP_NO_EXPORT) == 0) {
                probe.inputPorts.push_back(std::string(snd_seq_client_info_get_name(client.get())) +
                                           ":" + snd_seq_port_info_get_name(port.get()));
            }
        }
    }
    return probe;
}

MIDISystemProbe probeJack() {
    MIDISystemProbe probe;
    jack_set_error_function(&ignoreJackMessage);
    jack_set_info_function(&ignoreJackMessage);
    jack_status_t status{};
    const std::unique_ptr<jack_client_t, JackClientCloser> client(
        jack_client_open(probeName, JackNoStartServer, &status));
    if (!client) {
        probe.status = status != 0 ? -static_cast<MIDIStatus>(status) : -1;
        return probe;
    }
    const char** ports =
        jack_get_ports(client.get(), nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    for (const char** name = ports; name != nullptr && *name != nullptr; ++name) {
        probe.inputPorts.emplace_back(*name);
    }
    jack_free(ports);
    return probe;
}

} // namespace

MIDISystemProbe probeMIDISystem(MIDIBackendChoice system) {
    return system == MIDIBackendChoice::jack ? probeJack() : probeSequencer();
}

} // namespace varnello
