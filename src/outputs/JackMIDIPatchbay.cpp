/*
 * Watches and rewires a JACK server's MIDI input ports through a client of its own that has no
 * ports. open registers the callbacks and activates that client. The queries and
 * connect/disconnect then work through the same client, and answer as empty or refused while none
 * is open. The callbacks run on a JACK thread with cancellation held off, and each turns JACK's
 * notice into an Event for the handler given to open.
 */
#include "outputs/JackMIDIPatchbay.h"

#include "outputs/JackMIDIClient.h"

#include <cerrno>
#include <pthread.h>
#include <string>

namespace varnello {
namespace {

// Runs `work` with thread cancellation held off, taking a pending one only after.
template <typename Work> void withoutCancellation(Work work) {
    // pthread_setcancelstate records the state in force on entry, so restoring it afterwards lets
    // a cancellation requested during work act at the next cancellation point instead of inside
    // work.
    int previous = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    work();
    pthread_setcancelstate(previous, nullptr);
}

// JACK's list of names, freed with jack_free.
struct NameListFree {
    void operator()(const char** names) const noexcept { jack_free(static_cast<void*>(names)); }
};
using NameList = std::unique_ptr<const char*, NameListFree>;

std::vector<std::string> namesOf(const NameList& list) {
    std::vector<std::string> names;
    // A null list (nothing matched) and the null entry that ends a list both stop the loop, so an
    // absent list gives an empty vector.
    for (const char** name = list.get(); name != nullptr && *name != nullptr; ++name) {
        names.emplace_back(*name);
    }
    return names;
}

} // namespace

JackMIDIPatchbay::~JackMIDIPatchbay() {
    close();
}

MIDIStatus JackMIDIPatchbay::open(EventHandler onEvent) {
    // Closing any earlier client first stops its callbacks before onEvent_ is replaced beneath
    // them.
    close();
    jack_status_t openStatus{};
    std::unique_ptr<jack_client_t, ClientCloser> client(
        jack_client_open(std::string(clientName).c_str(), JackNoStartServer, &openStatus));
    if (!client) {
        // JACK's status bits come back negated, so no server (JackFailure | JackServerFailed, 17)
        // becomes -17; a null client with no bits set still reports failure, as -1.
        return openStatus != 0 ? -static_cast<MIDIStatus>(openStatus) : -1;
    }
    // Set before the callbacks can run: activation orders it before them.
    onEvent_ = std::move(onEvent);
    jack_client_t* raw = client.get();
    if (jack_set_client_registration_callback(raw, &clientRegistered, this) != 0 ||
        jack_set_port_registration_callback(raw, &portRegistered, this) != 0 ||
        jack_set_port_connect_callback(raw, &portsConnected, this) != 0 ||
        jack_set_port_rename_callback(raw, &portRenamed, this) != 0) {
        // Returning here lets the local pointer close the half-set-up client; client_ stays empty,
        // so the other methods act as if none were open.
        return jackStatus::callbackRefused;
    }
    jack_on_shutdown(raw, &serverShutDown, this);
    if (jack_activate(raw) != 0) {
        return jackStatus::activationRefused;
    }
    client_ = std::move(client);
    return 0;
}

void JackMIDIPatchbay::close() noexcept {
    // Closing waits for the callbacks that run, and none runs after it.
    client_.reset();
}

std::vector<MIDIPatchbay::Port> JackMIDIPatchbay::inputPorts() {
    std::vector<Port> ports;
    if (!client_) {
        return ports;
    }
    const NameList names(
        jack_get_ports(client_.get(), nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput));
    for (const auto& name : namesOf(names)) {
        // Full names are "client:port": splitting at the first colon turns "synth:midi_in" into
        // "synth" and "midi_in", and a name without a colon is left out.
        const auto colon = name.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        ports.push_back({name, name.substr(0, colon), name.substr(colon + 1), true});
    }
    return ports;
}

std::optional<std::vector<std::string>>
JackMIDIPatchbay::connectionsFrom(const std::string& source) {
    // nullopt means the source could not be looked at, unlike an empty list, which means it has no
    // connections.
    if (!client_) {
        return std::nullopt;
    }
    const jack_port_t* port = jack_port_by_name(client_.get(), source.c_str());
    if (port == nullptr) {
        return std::nullopt;
    }
    const NameList names(jack_port_get_all_connections(client_.get(), port));
    return namesOf(names);
}

MIDIStatus JackMIDIPatchbay::connect(const std::string& source, const std::string& destination) {
    if (!client_) {
        return connectionRefused;
    }
    const int result = jack_connect(client_.get(), source.c_str(), destination.c_str());
    // JACK answers EEXIST when the two ports are already joined, which callers get as
    // alreadyConnected rather than a refusal; any other nonzero result is connectionRefused.
    if (result == EEXIST) {
        return alreadyConnected;
    }
    return result == 0 ? 0 : connectionRefused;
}

MIDIStatus JackMIDIPatchbay::disconnect(const std::string& source, const std::string& destination) {
    if (!client_) {
        return connectionRefused;
    }
    return jack_disconnect(client_.get(), source.c_str(), destination.c_str()) == 0
               ? 0
               : connectionRefused;
}

std::string JackMIDIPatchbay::describe(MIDIStatus status) const {
    if (status == connectionRefused) {
        return "the JACK server refused the connection";
    }
    return "JACK status " + std::to_string(status);
}

void JackMIDIPatchbay::tell(const Event& event) noexcept {
    try {
        onEvent_(event);
    } catch (...) {
        // Only a failure to allocate can get here; the next event looks again.
    }
}

void JackMIDIPatchbay::clientRegistered(const char* name, int registered, void* context) {
    withoutCancellation([&] {
        auto* self = static_cast<JackMIDIPatchbay*>(context);
        // A new client only asks for a fresh look and carries no name; a departing client's name
        // goes with vanished, or an empty one when JACK gives none.
        if (registered != 0) {
            self->tell({Event::Kind::changed, {}});
        } else {
            self->tell({Event::Kind::vanished, name != nullptr ? name : ""});
        }
    });
}

void JackMIDIPatchbay::portRegistered(jack_port_id_t, int, void* context) {
    withoutCancellation([&] {
        static_cast<JackMIDIPatchbay*>(context)->tell({Event::Kind::changed, {}});
    });
}

void JackMIDIPatchbay::portsConnected(jack_port_id_t, jack_port_id_t, int, void* context) {
    withoutCancellation([&] {
        static_cast<JackMIDIPatchbay*>(context)->tell({Event::Kind::changed, {}});
    });
}

void JackMIDIPatchbay::portRenamed(jack_port_id_t, const char*, const char*, void* context) {
    withoutCancellation([&] {
        static_cast<JackMIDIPatchbay*>(context)->tell({Event::Kind::changed, {}});
    });
}

void JackMIDIPatchbay::serverShutDown(void* context) {
    withoutCancellation([&] {
        static_cast<JackMIDIPatchbay*>(context)->tell({Event::Kind::lost, {}});
    });
}

} // namespace varnello
