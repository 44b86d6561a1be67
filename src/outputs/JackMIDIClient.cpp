#include "outputs/JackMIDIClient.h"

#include "outputs/MonotonicHostTime.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <jack/metadata.h>
#include <jack/midiport.h>
#include <pthread.h>
#include <utility>

namespace varnello {
namespace {

// Room for 256 of the longest sequences a command may carry.
constexpr std::size_t ringSize = 65536;
// The longest sequence a command may carry.
constexpr std::size_t longestWrite = 256;
// What one short event takes of a port buffer, with room to spare: JACK keeps
// its time, its size and up to four bytes inline.
constexpr std::size_t eventCost = 16;

// What precedes each write's bytes in the ring.
struct WriteHeader {
    MIDITicket ticket;
    std::int64_t deadline; // monotonic nanoseconds
    std::uint32_t length;
    std::uint32_t messages;
};

// 0 for a byte that does not start a channel voice message.
std::size_t channelMessageLength(std::uint8_t status) noexcept {
    if (status < 0x80 || status >= 0xF0) {
        return 0;
    }
    const std::uint8_t kind = status & 0xF0;
    return kind == 0xC0 || kind == 0xD0 ? 2 : 3;
}

std::size_t countMessages(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = channelMessageLength(bytes[i]);
        i += length == 0 ? 1 : length;
        count += length == 0 ? 0 : 1;
    }
    return count;
}

std::int64_t now() noexcept {
    return static_cast<std::int64_t>(monotonicHostTime());
}

timespec monotonicTime(std::int64_t nanoseconds) noexcept {
    return timespec{static_cast<time_t>(nanoseconds / 1'000'000'000),
                    static_cast<long>(nanoseconds % 1'000'000'000)};
}

} // namespace

JackMIDIClient::JackMIDIClient(std::unique_ptr<jack_client_t, ClientCloser> client,
                               MIDISystem::LossHandler onServerGone) noexcept
    : client_(std::move(client)), onServerGone_(std::move(onServerGone)) {
    sem_init(&decided_, 0, 0);
}

JackMIDIClient::~JackMIDIClient() {
    closeOutputPort();
    // JACK's threads post to the semaphore until the client is closed.
    client_.reset();
    sem_destroy(&decided_);
}

MIDIStatus JackMIDIClient::open(std::string_view name, MIDISystem::LossHandler onServerGone,
                                std::unique_ptr<JackMIDIClient>& out) {
    jack_status_t openStatus{};
    std::unique_ptr<jack_client_t, ClientCloser> client(
        jack_client_open(std::string(name).c_str(), JackNoStartServer, &openStatus));
    if (!client) {
        return openStatus != 0 ? -static_cast<MIDIStatus>(openStatus) : -1;
    }
    std::unique_ptr<JackMIDIClient> opened(
        new JackMIDIClient(std::move(client), std::move(onServerGone)));
    if (jack_set_process_callback(opened->client_.get(), &JackMIDIClient::process, opened.get()) !=
        0) {
        return jackStatus::callbackRefused;
    }
    jack_on_shutdown(opened->client_.get(), &JackMIDIClient::serverShutDown, opened.get());
    out = std::move(opened);
    return 0;
}

MIDIStatus JackMIDIClient::openOutputPort(std::string_view name) {
    if (port_ != nullptr) {
        return jackStatus::outputPortExists;
    }
    std::unique_ptr<jack_ringbuffer_t, RingbufferFree> ring(jack_ringbuffer_create(ringSize));
    if (!ring) {
        return -ENOMEM;
    }
    // Keeps the process thread from faulting pages in; best effort.
    jack_ringbuffer_mlock(ring.get());
    jack_port_t* port =
        jack_port_register(client_.get(), std::string(name).c_str(), JACK_DEFAULT_MIDI_TYPE,
                           JackPortIsOutput | JackPortIsTerminal, 0);
    if (port == nullptr) {
        return jackStatus::portRefused;
    }
    // Set before activation, which orders them before the first process cycle.
    ring_ = std::move(ring);
    port_ = port;
    if (jack_activate(client_.get()) != 0) {
        jack_port_unregister(client_.get(), port_);
        port_ = nullptr;
        ring_.reset();
        return jackStatus::activationRefused;
    }
    return 0;
}

void JackMIDIClient::closeOutputPort() noexcept {
    if (port_ == nullptr) {
        return;
    }
    // After the server went away only closing the client is allowed; that
    // releases the port with it.
    if (serverGone_.load(std::memory_order_acquire)) {
        port_ = nullptr;
        ring_.reset();
        return;
    }
    // Deactivation waits for a running process cycle, so the ring and port
    // are no longer in use when they go.
    jack_deactivate(client_.get());
    jack_remove_properties(client_.get(), jack_port_uuid(port_));
    jack_port_unregister(client_.get(), port_);
    port_ = nullptr;
    ring_.reset();
}

std::string JackMIDIClient::outputPortName() const {
    return port_ != nullptr ? jack_port_name(port_) : std::string();
}

MIDIStatus JackMIDIClient::setPortProperty(const char* key, const std::string& value,
                                           const char* type) {
    if (port_ == nullptr) {
        return -EINVAL;
    }
    return jack_set_property(client_.get(), jack_port_uuid(port_), key, value.c_str(), type) == 0
               ? 0
               : jackStatus::propertyRefused;
}

std::chrono::nanoseconds JackMIDIClient::deliveryBound() const noexcept {
    const jack_nframes_t rate = jack_get_sample_rate(client_.get());
    if (rate == 0) {
        return longestBound;
    }
    const std::chrono::nanoseconds period(
        static_cast<std::int64_t>(jack_get_buffer_size(client_.get())) * 1'000'000'000 / rate);
    return std::clamp<std::chrono::nanoseconds>(period * boundPeriods, shortestBound, longestBound);
}

MIDIStatus JackMIDIClient::write(std::span<const std::uint8_t> bytes, MIDITicket& ticket) {
    if (port_ == nullptr) {
        return -EINVAL;
    }
    if (serverGone_.load(std::memory_order_acquire)) {
        return jackStatus::serverGone;
    }
    if (bytes.size() > longestWrite) {
        return -EMSGSIZE;
    }
    const MIDITicket next = lastTicket_ + 1;
    const WriteHeader header{next, now() + deliveryBound().count(),
                             static_cast<std::uint32_t>(bytes.size()),
                             static_cast<std::uint32_t>(countMessages(bytes))};
    // One ring write, so the process thread finds the header and the bytes together.
    char record[sizeof(WriteHeader) + longestWrite];
    std::memcpy(record, &header, sizeof header);
    std::memcpy(record + sizeof header, bytes.data(), bytes.size());
    const std::size_t size = sizeof header + bytes.size();
    // All or nothing: a command's messages never go out in part.
    if (jack_ringbuffer_write_space(ring_.get()) < size) {
        return -ENOBUFS;
    }
    lastTicket_ = next;
    deadlines_[next % slotCount] = header.deadline;
    // Released by the ring's own write below, which the process thread reads first.
    slotOf(next).store(next * 4 + pending, std::memory_order_release);
    jack_ringbuffer_write(ring_.get(), record, size);
    ticket = next;
    return 0;
}

MIDIStatus JackMIDIClient::awaitTaken(MIDITicket ticket) {
    std::atomic<std::uint64_t>& slot = slotOf(ticket);
    const std::int64_t deadline = deadlines_[ticket % slotCount];
    while (true) {
        std::uint64_t value = slot.load(std::memory_order_acquire);
        if (value / 4 != ticket) {
            return jackStatus::notTaken;
        }
        std::int64_t wakeAt = deadline;
        switch (value % 4) {
        case taken:
            return 0;
        case dropped:
            return serverGone() ? jackStatus::serverGone : jackStatus::notTaken;
        case claimed:
            // The process thread is writing them out this very moment.
            wakeAt = now() + 1'000'000;
            break;
        case pending:
            if (const bool gone = serverGone(); gone || now() >= deadline) {
                if (slot.compare_exchange_strong(value, ticket * 4 + dropped,
                                                 std::memory_order_acq_rel)) {
                    return gone ? jackStatus::serverGone : jackStatus::notTaken;
                }
                continue;
            }
            break;
        }
        const timespec until = monotonicTime(wakeAt);
        sem_clockwait(&decided_, CLOCK_MONOTONIC, &until);
    }
}

int JackMIDIClient::process(jack_nframes_t frames, void* context) {
    int previous = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    static_cast<JackMIDIClient*>(context)->writeQueuedMessages(frames);
    // A cancellation that came meanwhile acts here.
    pthread_setcancelstate(previous, nullptr);
    return 0;
}

void JackMIDIClient::serverShutDown(void* context) {
    int previous = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    static_cast<JackMIDIClient*>(context)->tellServerGone();
    pthread_setcancelstate(previous, nullptr);
}

void JackMIDIClient::tellServerGone() noexcept {
    serverGone_.store(true, std::memory_order_release);
    sem_post(&decided_);
    if (onServerGone_) {
        onServerGone_();
    }
}

void JackMIDIClient::writeQueuedMessages(jack_nframes_t frames) noexcept {
    void* buffer = jack_port_get_buffer(port_, frames);
    jack_midi_clear_buffer(buffer);
    const std::int64_t cycleStart = now();
    jack_nframes_t offset = 0;
    bool wroteAny = false;
    bool decidedAny = false;
    while (true) {
        const std::size_t available = jack_ringbuffer_read_space(ring_.get());
        WriteHeader header{};
        if (available < sizeof header) {
            break;
        }
        jack_ringbuffer_peek(ring_.get(), reinterpret_cast<char*>(&header), sizeof header);
        const std::size_t size = sizeof header + header.length;
        // The writer's record may become visible in two parts around the wrap.
        if (available < size) {
            break;
        }
        std::atomic<std::uint64_t>& slot = slotOf(header.ticket);
        std::uint64_t expected = header.ticket * 4 + pending;
        if (cycleStart > header.deadline) {
            // Too old to play: dropped, unless the writer dropped it already.
            slot.compare_exchange_strong(expected, header.ticket * 4 + dropped,
                                         std::memory_order_acq_rel);
            decidedAny = true;
            jack_ringbuffer_read_advance(ring_.get(), size);
            continue;
        }
        if (slot.load(std::memory_order_acquire) != expected) {
            // Dropped by the writer, which stopped waiting for it.
            jack_ringbuffer_read_advance(ring_.get(), size);
            continue;
        }
        // A command's messages go out in one cycle: what might not fit waits for
        // the next (a cycle that holds nothing yet takes it whatever its size).
        if (wroteAny && jack_midi_max_event_size(buffer) < header.messages * eventCost) {
            break;
        }
        if (!slot.compare_exchange_strong(expected, header.ticket * 4 + claimed,
                                          std::memory_order_acq_rel)) {
            jack_ringbuffer_read_advance(ring_.get(), size);
            continue;
        }
        jack_ringbuffer_read_advance(ring_.get(), sizeof header);
        jack_midi_data_t bytes[longestWrite];
        const std::size_t length = std::min<std::size_t>(header.length, longestWrite);
        jack_ringbuffer_read(ring_.get(), reinterpret_cast<char*>(bytes), length);
        jack_ringbuffer_read_advance(ring_.get(), header.length - length);
        for (std::size_t i = 0; i < length;) {
            const std::size_t messageLength = channelMessageLength(bytes[i]);
            if (messageLength == 0) {
                ++i;
                continue;
            }
            // Asking first keeps JACK from logging a refusal on this thread.
            if (i + messageLength > length || jack_midi_max_event_size(buffer) < messageLength ||
                jack_midi_event_write(buffer, offset, bytes + i, messageLength) != 0) {
                break;
            }
            wroteAny = true;
            i += messageLength;
            if (offset + 1 < frames) {
                ++offset;
            }
        }
        slot.store(header.ticket * 4 + taken, std::memory_order_release);
        decidedAny = true;
    }
    if (decidedAny) {
        sem_post(&decided_);
    }
}

} // namespace varnello
