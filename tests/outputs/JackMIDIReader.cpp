/*
 * A JACK client with one MIDI input port whose real-time process callback copies each incoming
 * event into a lock-free ring buffer, and whose test-thread `take` drains that ring into `events_`
 * and hands the events back. `open` builds the client, port and ring, then installs the callbacks
 * and activates the client. The ring is the only data both threads touch, and the xrun callback
 * counts lost cycles atomically.
 */
#include "JackMIDIReader.h"

#include <jack/midiport.h>
#include <thread>

namespace varnello::test {

std::unique_ptr<JackMIDIReader> JackMIDIReader::openOnceServed(const std::string& clientName,
                                                               std::chrono::milliseconds limit) {
    // The deadline is fixed before the first attempt, so a slow failing open still counts against
    // `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto reader = open(clientName)) {
            return reader;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

std::unique_ptr<JackMIDIReader> JackMIDIReader::open(const std::string& clientName) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    if (client == nullptr) {
        return nullptr;
    }
    jack_port_t* port =
        jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_ringbuffer_t* ring = jack_ringbuffer_create(1 << 20);
    if (port == nullptr || ring == nullptr) {
        jack_client_close(client);
        if (ring != nullptr) {
            jack_ringbuffer_free(ring);
        }
        return nullptr;
    }
    // The reader must exist before the callbacks are installed, because its address is their
    // context.
    std::unique_ptr<JackMIDIReader> reader(new JackMIDIReader(client, port, ring));
    if (jack_set_process_callback(client, &JackMIDIReader::process, reader.get()) != 0 ||
        jack_set_xrun_callback(client, &JackMIDIReader::xrun, reader.get()) != 0 ||
        jack_activate(client) != 0) {
        // Dropping `reader` here runs its destructor, which closes the client and frees the ring.
        return nullptr;
    }
    return reader;
}

JackMIDIReader::~JackMIDIReader() {
    jack_client_close(client_);
    jack_ringbuffer_free(ring_);
}

bool JackMIDIReader::connectFrom(const std::string& outputPort) {
    return jack_connect(client_, outputPort.c_str(), jack_port_name(port_)) == 0;
}

bool JackMIDIReader::connectedFrom(const std::string& outputPort) const {
    return jack_port_connected_to(port_, outputPort.c_str()) != 0;
}

std::string JackMIDIReader::portName() const {
    return jack_port_name(port_);
}

int JackMIDIReader::process(jack_nframes_t frames, void* context) noexcept {
    auto& self = *static_cast<JackMIDIReader*>(context);
    void* buffer = jack_port_get_buffer(self.port_, frames);
    const jack_nframes_t count = jack_midi_get_event_count(buffer);
    for (jack_nframes_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        // The length is stored in one byte, so longer events are skipped: a 300-byte SysEx never
        // reaches the ring.
        if (jack_midi_event_get(&event, buffer, i) != 0 || event.size > 255) {
            continue;
        }
        // Each event as its length, then its bytes.
        const auto size = static_cast<unsigned char>(event.size);
        // Each record needs its bytes plus one length byte, so a 3-byte note needs 4 free bytes.
        // When space runs out, this and the rest of the cycle's events are dropped rather than
        // half written.
        if (jack_ringbuffer_write_space(self.ring_) < event.size + 1) {
            return 0;
        }
        jack_ringbuffer_write(self.ring_, reinterpret_cast<const char*>(&size), 1);
        jack_ringbuffer_write(self.ring_, reinterpret_cast<const char*>(event.buffer), event.size);
    }
    return 0;
}

int JackMIDIReader::xrun(void* context) noexcept {
    // Runs on a JACK thread; the atomic lets `xruns()` read the count from the test thread.
    ++static_cast<JackMIDIReader*>(context)->xruns_;
    return 0;
}

std::vector<std::vector<std::uint8_t>> JackMIDIReader::take(std::size_t count,
                                                            std::chrono::milliseconds wait,
                                                            std::chrono::milliseconds idle) {
    const auto start = std::chrono::steady_clock::now();
    auto lastArrival = start;
    while (true) {
        unsigned char size = 0;
        while (jack_ringbuffer_read_space(ring_) > 0) {
            jack_ringbuffer_peek(ring_, reinterpret_cast<char*>(&size), 1);
            // The writer puts the length and the bytes in separately, so a length whose bytes are
            // not all there yet is left unread until the next pass.
            if (jack_ringbuffer_read_space(ring_) < size + 1U) {
                break;
            }
            jack_ringbuffer_read_advance(ring_, 1);
            std::vector<std::uint8_t> event(size);
            jack_ringbuffer_read(ring_, reinterpret_cast<char*>(event.data()), size);
            events_.push_back(std::move(event));
            lastArrival = std::chrono::steady_clock::now();
        }
        const auto now = std::chrono::steady_clock::now();
        // With count 3, wait 10 s and idle 1 s, this returns once 3 events are in, 1 s after the
        // last arrival (or after the start), or after 10 s. It may return more than `count`.
        if (events_.size() >= count || now - start >= wait || now - lastArrival >= idle) {
            std::vector<std::vector<std::uint8_t>> taken = std::move(events_);
            events_.clear();
            return taken;
        }
        // A real server delivers only once per process cycle; nothing to drive instead.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace varnello::test
