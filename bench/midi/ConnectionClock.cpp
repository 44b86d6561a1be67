/*
 * Two watchers of MIDI port events. One is an ALSA sequencer client subscribed to the System
 * announce port and read on its own thread; the other is a JACK client with registration and
 * connect callbacks. Both report through the ConnectionClock base's noteAppeared and
 * noteConnected, naming ALSA ports as client:port and JACK ports by full name. The factories
 * return nullptr when the system cannot be opened or the watch cannot be set up.
 */
#include "ConnectionClock.h"

#include <alsa/asoundlib.h>
#include <atomic>
#include <jack/jack.h>
#include <poll.h>
#include <thread>

namespace varnello::report {
namespace {

// For example, client 20 and port 0 give "20:0".
std::string addressText(const snd_seq_addr_t& address) {
    return std::to_string(address.client) + ":" + std::to_string(address.port);
}

// A sequencer client whose hidden port hears the System client's announcements
// on a thread of its own, which wakes as each one comes. (The sequencer's own
// time stamps of a queue jump back and forth by a millisecond, under emulation
// at least, which is the size of what is measured here.)
class AlsaConnectionClock final : public ConnectionClock {
public:
    // The thread starts in the initializer list after sequencer_ and stopping_, which are declared
    // first, so run never sees them unset.
    explicit AlsaConnectionClock(snd_seq_t* sequencer)
        : sequencer_(sequencer), thread_([this] { run(); }) {}
    ~AlsaConnectionClock() override {
        // The join comes before the close, so run never reads from a closed sequencer.
        stopping_ = true;
        thread_.join();
        snd_seq_close(sequencer_);
    }

private:
    void run() {
        pollfd descriptor{};
        // The sequencer is non-blocking, so an empty queue returns -EAGAIN and run waits on this
        // descriptor for up to 50 ms. Because stopping_ is checked between waits, shutdown takes
        // at most about that long.
        snd_seq_poll_descriptors(sequencer_, &descriptor, 1, POLLIN);
        while (!stopping_) {
            snd_seq_event_t* event = nullptr;
            const int result = snd_seq_event_input(sequencer_, &event);
            if (result == -EAGAIN) {
                ::poll(&descriptor, 1, 50);
                continue;
            }
            // Other read errors are skipped, and the loop reads again.
            if (result < 0) {
                continue;
            }
            if (event->type == SND_SEQ_EVENT_PORT_START) {
                noteAppeared(addressText(event->data.addr));
            } else if (event->type == SND_SEQ_EVENT_PORT_SUBSCRIBED) {
                noteConnected(addressText(event->data.connect.sender),
                              addressText(event->data.connect.dest));
            }
        }
    }

    snd_seq_t* sequencer_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A JACK client without ports that hears registrations and connections.
class JackConnectionClock final : public ConnectionClock {
public:
    explicit JackConnectionClock(jack_client_t* client) : client_(client) {}
    ~JackConnectionClock() override { jack_client_close(client_); }

    bool start() {
        return jack_set_port_registration_callback(client_, &registered, this) == 0 &&
               jack_set_port_connect_callback(client_, &connectedPorts, this) == 0 &&
               jack_activate(client_) == 0;
    }

private:
    // Names are read from the client's own view of the graph: no server round trip.
    static void registered(jack_port_id_t id, int registering, void* context) {
        auto* self = static_cast<JackConnectionClock*>(context);
        // Unregistrations are ignored, and a port that cannot be resolved is skipped.
        if (registering != 0) {
            if (const jack_port_t* port = jack_port_by_id(self->client_, id)) {
                self->noteAppeared(jack_port_name(port));
            }
        }
    }
    static void connectedPorts(jack_port_id_t a, jack_port_id_t b, int connecting, void* context) {
        auto* self = static_cast<JackConnectionClock*>(context);
        const jack_port_t* from = jack_port_by_id(self->client_, a);
        const jack_port_t* to = jack_port_by_id(self->client_, b);
        // Disconnections, and connections whose ports cannot be resolved, are ignored.
        if (connecting != 0 && from != nullptr && to != nullptr) {
            self->noteConnected(jack_port_name(from), jack_port_name(to));
        }
    }

    jack_client_t* client_;
};

} // namespace

std::unique_ptr<ConnectionClock> ConnectionClock::watchAlsa() {
    snd_seq_t* sequencer = nullptr;
    if (snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) {
        return nullptr;
    }
    snd_seq_set_client_name(sequencer, "report-clock");
    const int port = snd_seq_create_simple_port(sequencer, "announcements",
                                                SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                SND_SEQ_PORT_TYPE_APPLICATION);
    // The hidden writable port is subscribed to the System announce port; on failure the sequencer
    // is closed before nullptr is returned.
    if (port < 0 || snd_seq_connect_from(sequencer, port, SND_SEQ_CLIENT_SYSTEM,
                                         SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0) {
        snd_seq_close(sequencer);
        return nullptr;
    }
    return std::make_unique<AlsaConnectionClock>(sequencer);
}

std::unique_ptr<ConnectionClock> ConnectionClock::watchJack() {
    jack_status_t status{};
    // With JackNoStartServer, the open fails when no server is running, instead of launching one.
    jack_client_t* client = jack_client_open("report-clock", JackNoStartServer, &status);
    if (client == nullptr) {
        return nullptr;
    }
    auto clock = std::make_unique<JackConnectionClock>(client);
    // If a callback cannot be set or activation fails, the clock is dropped and its destructor
    // closes the client.
    return clock->start() ? std::move(clock) : nullptr;
}

} // namespace varnello::report
