/*
 * Tracks the ALSA sequencer's MIDI ports and subscriptions. open creates a hidden input client
 * subscribed to the system announce port and starts a reader thread that turns announcements into
 * Event values for the caller's handler; an eventfd wakes that thread for shutdown. close wakes
 * and joins the thread before releasing the descriptors it uses. The query and subscription
 * methods share the same sequencer handle, address ports by "client:port" text, and report
 * failures as negative errno-style statuses.
 */
#include "outputs/AlsaMIDIPatchbay.h"

#include <cerrno>
#include <charconv>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace varnello {
namespace {

// "129:0" as a sequencer address; nothing for any other text.
std::optional<snd_seq_addr_t> parseAddress(std::string_view text) {
    // Client and port are parsed separately around the first colon, and each must consume its
    // whole part. "1:2:3" fails because the port parse stops at the second colon.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    unsigned int client = 0;
    unsigned int port = 0;
    const auto clientEnd = text.data() + colon;
    const auto end = text.data() + text.size();
    const auto [clientStop, clientError] = std::from_chars(text.data(), clientEnd, client);
    const auto [portStop, portError] = std::from_chars(clientEnd + 1, end, port);
    // from_chars for an unsigned type rejects signs and spaces. The 255 limit matches the unsigned
    // char fields of snd_seq_addr_t. "129:" fails as an empty port.
    if (clientError != std::errc() || clientStop != clientEnd || portError != std::errc() ||
        portStop != end || client > 255 || port > 255) {
        return std::nullopt;
    }
    snd_seq_addr_t address;
    address.client = static_cast<unsigned char>(client);
    address.port = static_cast<unsigned char>(port);
    return address;
}

std::string addressText(const snd_seq_addr_t& address) {
    return std::to_string(address.client) + ":" + std::to_string(address.port);
}

// The subscription from `source` to `destination`; nothing for addresses that are not.
std::optional<std::pair<snd_seq_addr_t, snd_seq_addr_t>> parsePair(const std::string& source,
                                                                   const std::string& destination) {
    const auto from = parseAddress(source);
    const auto to = parseAddress(destination);
    if (!from || !to) {
        return std::nullopt;
    }
    return std::pair(*from, *to);
}

// What one announcement means to a watcher of destinations.
std::optional<MIDIPatchbay::Event> eventOf(const snd_seq_event_t& event) {
    using Kind = MIDIPatchbay::Event::Kind;
    switch (event.type) {
    case SND_SEQ_EVENT_CLIENT_EXIT:
        // A client exit names only the client, for example "129", while a port exit gives "129:0".
        return MIDIPatchbay::Event{Kind::vanished, std::to_string(event.data.addr.client)};
    case SND_SEQ_EVENT_PORT_EXIT:
        return MIDIPatchbay::Event{Kind::vanished, addressText(event.data.addr)};
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_CHANGE:
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_CHANGE:
    case SND_SEQ_EVENT_PORT_SUBSCRIBED:
    case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
        // Arrivals and subscription changes carry no address; only the fact of a change is passed
        // on.
        return MIDIPatchbay::Event{Kind::changed, {}};
    // Any other event type is ignored.
    default:
        return std::nullopt;
    }
}

} // namespace

AlsaMIDIPatchbay::~AlsaMIDIPatchbay() {
    close();
}

MIDIStatus AlsaMIDIPatchbay::open(EventHandler onEvent) {
    // Closing first lets open be called again without leaking a running reader or its descriptors.
    close();
    snd_seq_t* raw = nullptr;
    if (const int status = snd_seq_open(&raw, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK);
        status < 0) {
        return status;
    }
    // From here on, every early return disposes of the handle through SequencerCloser and leaves
    // the members untouched.
    std::unique_ptr<snd_seq_t, SequencerCloser> sequencer(raw);
    if (const int status =
            snd_seq_set_client_name(sequencer.get(), std::string(clientName).c_str());
        status < 0) {
        return status;
    }
    // Hidden from other programs' lists: it only hears the announcements.
    const int port = snd_seq_create_simple_port(sequencer.get(), "announcements",
                                                SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) {
        return port;
    }
    // Connecting from the system announce port is what makes client and port changes arrive as
    // events.
    if (const int status = snd_seq_connect_from(sequencer.get(), port, SND_SEQ_CLIENT_SYSTEM,
                                                SND_SEQ_PORT_SYSTEM_ANNOUNCE);
        status < 0) {
        return status;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        // Negated to match the negative statuses that ALSA returns.
        return -errno;
    }
    // The members are set only after every step has succeeded, so a failed open leaves the object
    // closed.
    sequencer_ = std::move(sequencer);
    wakeDescriptor_ = wake;
    // The handler runs on the reader thread, not on the caller's thread.
    reader_ = std::thread([this, onEvent = std::move(onEvent)] { readAnnouncements(onEvent); });
    return 0;
}

void AlsaMIDIPatchbay::close() noexcept {
    if (reader_.joinable()) {
        const std::uint64_t one = 1;
        // Any written value makes the eventfd readable, which wakes the reader's poll.
        [[maybe_unused]] const auto written = ::write(wakeDescriptor_, &one, sizeof one);
        reader_.join();
    }
    if (wakeDescriptor_ >= 0) {
        ::close(wakeDescriptor_);
        wakeDescriptor_ = -1;
    }
    // The eventfd and the sequencer are released only after the join, because the reader polls
    // both until it returns.
    sequencer_.reset();
}

void AlsaMIDIPatchbay::readAnnouncements(EventHandler onEvent) noexcept {
    pthread_setname_np(pthread_self(), "MIDIAnnounce");
    // ALSA's poll descriptors come first, with one extra slot at the end for the eventfd.
    std::vector<pollfd> descriptors(
        static_cast<std::size_t>(snd_seq_poll_descriptors_count(sequencer_.get(), POLLIN)) + 1);
    snd_seq_poll_descriptors(sequencer_.get(), descriptors.data(),
                             static_cast<unsigned int>(descriptors.size() - 1), POLLIN);
    descriptors.back() = {wakeDescriptor_, POLLIN, 0};
    for (;;) {
        if (::poll(descriptors.data(), descriptors.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A failed poll ends the reader, and the lost event tells the handler that no more
            // announcements will come.
            onEvent({Event::Kind::lost, {}});
            return;
        }
        // The wake is checked before draining, so close stops the reader even with announcements
        // pending.
        if (descriptors.back().revents != 0) {
            return;
        }
        for (;;) {
            snd_seq_event_t* event = nullptr;
            // Input is nonblocking: -EAGAIN means the queue is drained and the loop goes back to
            // poll.
            const int result = snd_seq_event_input(sequencer_.get(), &event);
            if (result == -EAGAIN) {
                break;
            }
            if (result == -ENOSPC) {
                // Announcements were lost while the queue overflowed: look again.
                onEvent({Event::Kind::changed, {}});
                continue;
            }
            if (result < 0) {
                onEvent({Event::Kind::lost, {}});
                return;
            }
            if (const auto meaning = eventOf(*event)) {
                onEvent(*meaning);
            }
        }
    }
}

std::vector<MIDIPatchbay::Port> AlsaMIDIPatchbay::inputPorts() {
    std::vector<Port> ports;
    // When not open, the result is an empty list.
    if (!sequencer_) {
        return ports;
    }
    const int own = snd_seq_client_id(sequencer_.get());
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // Starting at -1 makes the first query return the lowest client; the port query below starts
    // the same way.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(sequencer_.get(), client) >= 0) {
        const int number = snd_seq_client_info_get_client(client);
        // The patchbay's own client is skipped.
        if (number == own) {
            continue;
        }
        snd_seq_port_info_set_client(port, number);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(sequencer_.get(), port) >= 0) {
            const unsigned int capability = snd_seq_port_info_get_capability(port);
            // Only ports that can receive and are not hidden count as input ports. The last field
            // says whether a port accepts subscriptions.
            if ((capability & SND_SEQ_PORT_CAP_WRITE) == 0 ||
                (capability & SND_SEQ_PORT_CAP_NO_EXPORT) != 0) {
                continue;
            }
            ports.push_back({addressText(*snd_seq_port_info_get_addr(port)),
                             snd_seq_client_info_get_name(client), snd_seq_port_info_get_name(port),
                             (capability & SND_SEQ_PORT_CAP_SUBS_WRITE) != 0});
        }
    }
    return ports;
}

std::optional<std::vector<std::string>>
AlsaMIDIPatchbay::connectionsFrom(const std::string& source) {
    const auto address = parseAddress(source);
    snd_seq_port_info_t* port = nullptr;
    snd_seq_port_info_alloca(&port);
    // Returns nullopt when not open, when the address is unparseable or when no such port exists.
    // An existing port with no subscribers gives an empty list instead.
    if (!sequencer_ || !address ||
        snd_seq_get_any_port_info(sequencer_.get(), address->client, address->port, port) < 0) {
        return std::nullopt;
    }
    std::vector<std::string> destinations;
    snd_seq_query_subscribe_t* query = nullptr;
    snd_seq_query_subscribe_alloca(&query);
    snd_seq_query_subscribe_set_root(query, &*address);
    // READ subscriptions are those reading from the root port, so each address found is a
    // destination.
    snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
    snd_seq_query_subscribe_set_index(query, 0);
    while (snd_seq_query_port_subscribers(sequencer_.get(), query) >= 0) {
        destinations.push_back(addressText(*snd_seq_query_subscribe_get_addr(query)));
        // Steps index by index until the query fails past the last subscriber.
        snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
    }
    return destinations;
}

MIDIStatus AlsaMIDIPatchbay::connect(const std::string& source, const std::string& destination) {
    const auto pair = parsePair(source, destination);
    if (!sequencer_ || !pair) {
        // -EINVAL also covers calls made before open.
        return -EINVAL;
    }
    snd_seq_port_subscribe_t* subscription = nullptr;
    snd_seq_port_subscribe_alloca(&subscription);
    snd_seq_port_subscribe_set_sender(subscription, &pair->first);
    snd_seq_port_subscribe_set_dest(subscription, &pair->second);
    const int status = snd_seq_subscribe_port(sequencer_.get(), subscription);
    // EBUSY is both "there already" and "taken exclusively by another".
    if (status == -EBUSY && snd_seq_get_port_subscription(sequencer_.get(), subscription) == 0) {
        // EBUSY counts as already connected only when the subscription can be found; otherwise the
        // error is returned as it is.
        return alreadyConnected;
    }
    // Positive results are flattened to 0.
    return status < 0 ? status : 0;
}

MIDIStatus AlsaMIDIPatchbay::disconnect(const std::string& source, const std::string& destination) {
    const auto pair = parsePair(source, destination);
    if (!sequencer_ || !pair) {
        return -EINVAL;
    }
    snd_seq_port_subscribe_t* subscription = nullptr;
    snd_seq_port_subscribe_alloca(&subscription);
    snd_seq_port_subscribe_set_sender(subscription, &pair->first);
    snd_seq_port_subscribe_set_dest(subscription, &pair->second);
    const int status = snd_seq_unsubscribe_port(sequencer_.get(), subscription);
    return status < 0 ? status : 0;
}

std::string AlsaMIDIPatchbay::describe(MIDIStatus status) const {
    return snd_strerror(status);
}

} // namespace varnello
