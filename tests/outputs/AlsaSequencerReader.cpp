/*
 * Opens its own non-blocking input client with a single writable port, then finds other clients'
 * ports by name, subscribes its port to them, and turns each arriving sequencer event back into
 * MIDI bytes with a decoder. The reader owns both the sequencer handle and the decoder and frees
 * them together on destruction. take relies on the non-blocking mode: it reads until the queue is
 * empty, then polls.
 */
#include "AlsaSequencerReader.h"

#include <poll.h>

namespace varnello::test {

std::unique_ptr<AlsaSequencerReader> AlsaSequencerReader::open(const std::string& clientName) {
    snd_seq_t* sequencer = nullptr;
    // Non-blocking, so snd_seq_event_input in take returns -EAGAIN on an empty queue instead of
    // waiting.
    if (snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) {
        return nullptr;
    }
    snd_seq_set_client_name(sequencer, clientName.c_str());
    const int port = snd_seq_create_simple_port(
        sequencer, "in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    snd_midi_event_t* decoder = nullptr;
    // On either failure the handle is closed here, since no reader exists yet to close it.
    if (port < 0 || snd_midi_event_new(16, &decoder) < 0) {
        snd_seq_close(sequencer);
        return nullptr;
    }
    // Every message with its own status byte, as it was sent.
    snd_midi_event_no_status(decoder, 1);
    return std::unique_ptr<AlsaSequencerReader>(new AlsaSequencerReader(sequencer, decoder, port));
}

AlsaSequencerReader::~AlsaSequencerReader() {
    snd_midi_event_free(decoder_);
    snd_seq_close(sequencer_);
}

std::vector<AlsaSequencerReader::Port>
AlsaSequencerReader::findPorts(const std::string& clientName, const std::string& portName) const {
    std::vector<Port> found;
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // Starting from -1 makes the first query return the lowest-numbered client; the port loop
    // restarts the same way for each matching client.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(sequencer_, client) >= 0) {
        if (clientName != snd_seq_client_info_get_name(client)) {
            continue;
        }
        snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(sequencer_, port) >= 0) {
            if (portName == snd_seq_port_info_get_name(port)) {
                found.push_back({*snd_seq_port_info_get_addr(port),
                                 snd_seq_port_info_get_capability(port),
                                 snd_seq_port_info_get_type(port)});
            }
        }
    }
    return found;
}

bool AlsaSequencerReader::subscribeTo(const snd_seq_addr_t& source) {
    // Connects the source's port to the reader's own port; true only on a zero status.
    return snd_seq_connect_from(sequencer_, port_, source.client, source.port) == 0;
}

bool AlsaSequencerReader::subscribedFrom(const snd_seq_addr_t& source) const {
    snd_seq_addr_t own;
    own.client = static_cast<unsigned char>(snd_seq_client_id(sequencer_));
    own.port = static_cast<unsigned char>(port_);
    snd_seq_port_subscribe_t* subscription = nullptr;
    snd_seq_port_subscribe_alloca(&subscription);
    snd_seq_port_subscribe_set_sender(subscription, &source);
    snd_seq_port_subscribe_set_dest(subscription, &own);
    return snd_seq_get_port_subscription(sequencer_, subscription) == 0;
}

std::string AlsaSequencerReader::address() const {
    return std::to_string(snd_seq_client_id(sequencer_)) + ":" + std::to_string(port_);
}

std::vector<std::vector<std::uint8_t>> AlsaSequencerReader::take(std::size_t count,
                                                                 int waitMilliseconds) {
    std::vector<std::vector<std::uint8_t>> events;
    pollfd descriptor{};
    // Only the first poll descriptor is taken. The wait restarts after every event, so
    // waitMilliseconds bounds a silence, not the whole call.
    snd_seq_poll_descriptors(sequencer_, &descriptor, 1, POLLIN);
    while (events.size() < count) {
        snd_seq_event_t* event = nullptr;
        const int result = snd_seq_event_input(sequencer_, &event);
        if (result == -EAGAIN) {
            // A timeout or poll error ends the call with what has arrived so far, possibly fewer
            // than count.
            if (poll(&descriptor, 1, waitMilliseconds) != 1) {
                break;
            }
            continue;
        }
        if (result < 0) {
            break;
        }
        unsigned char bytes[16];
        const long length = snd_midi_event_decode(decoder_, bytes, sizeof bytes, event);
        // Events the decoder cannot turn into MIDI bytes are dropped and do not count toward
        // count.
        if (length > 0) {
            events.emplace_back(bytes, bytes + length);
        }
    }
    return events;
}

} // namespace varnello::test
