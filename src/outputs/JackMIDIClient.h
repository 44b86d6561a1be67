#pragma once

#include "outputs/MIDISystem.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <memory>
#include <semaphore.h>
#include <span>
#include <string>
#include <string_view>

namespace varnello {

// Fixed statuses of JACK failures that carry no code of their own. A client
// that cannot be opened reports JACK's status bits, negated instead (no
// server: JackFailure | JackServerFailed, -17).
namespace jackStatus {
inline constexpr MIDIStatus callbackRefused = -3001;
inline constexpr MIDIStatus portRefused = -3002;
inline constexpr MIDIStatus activationRefused = -3003;
inline constexpr MIDIStatus serverGone = -3004;
inline constexpr MIDIStatus outputPortExists = -3005;
inline constexpr MIDIStatus propertyRefused = -3006;
// No process cycle took the messages within the delivery bound.
inline constexpr MIDIStatus notTaken = -3007;
} // namespace jackStatus

// One JACK client with at most one MIDI output port. Each write is one
// command's messages: it goes through a lock-free ring buffer to JACK's
// process thread, which writes them into the port buffer of the next cycle
// that has room, all in that one cycle, and marks them taken. The writer
// learns of it through awaitTaken. Messages no cycle took within the delivery
// bound are dropped, by the writer when it stops waiting or by the process
// thread when it finds them too old, whichever comes first: so a server that
// was frozen or fell behind never plays a refused command late.
//
// Not thread-safe apart from that hand-over and the server's going away: one
// caller at a time.
class JackMIDIClient {
public:
    // The longest wait for a cycle: a few periods, within these limits.
    static constexpr std::chrono::milliseconds shortestBound{30};
    static constexpr std::chrono::milliseconds longestBound{100};
    static constexpr int boundPeriods = 4;

    // Opens a client of an already running server; never starts one.
    // `onServerGone` runs on a JACK thread when the server goes away.
    static MIDIStatus open(std::string_view name, MIDISystem::LossHandler onServerGone,
                           std::unique_ptr<JackMIDIClient>& out);
    ~JackMIDIClient();

    JackMIDIClient(const JackMIDIClient&) = delete;
    JackMIDIClient& operator=(const JackMIDIClient&) = delete;

    // Registers the output port and activates the client.
    MIDIStatus openOutputPort(std::string_view name);
    void closeOutputPort() noexcept;
    bool hasOutputPort() const noexcept { return port_ != nullptr; }
    // The output port's full name ("Varnello Bridge:Varnello Bridge"); empty without one.
    std::string outputPortName() const;
    // A metadata property of the output port; type empty for text.
    MIDIStatus setPortProperty(const char* key, const std::string& value, const char* type);
    // Queues whole channel messages, all or nothing, for the next cycles that
    // come within the delivery bound; `ticket` names them for awaitTaken.
    MIDIStatus write(std::span<const std::uint8_t> bytes, MIDITicket& ticket);
    // 0 once a cycle wrote the messages of `ticket` into the port buffer;
    // notTaken when none did within the bound, serverGone when the server went
    // first. Returns within the bound of the write.
    MIDIStatus awaitTaken(MIDITicket ticket);
    // The bound for the server's current period.
    std::chrono::nanoseconds deliveryBound() const noexcept;
    // Once true, only closing the client is left: a new server needs a new client.
    bool serverGone() const noexcept { return serverGone_.load(std::memory_order_acquire); }

private:
    struct ClientCloser {
        void operator()(jack_client_t* client) const noexcept { jack_client_close(client); }
    };
    struct RingbufferFree {
        void operator()(jack_ringbuffer_t* ring) const noexcept { jack_ringbuffer_free(ring); }
    };

    // One write's fate, in the slot of its ticket: the ticket times four plus
    // one of these. Only pending changes, once, by compare-and-swap, so the
    // writer and the process thread never both decide.
    enum Verdict : std::uint64_t { pending = 0, claimed = 1, taken = 2, dropped = 3 };
    static constexpr std::size_t slotCount = 1024;

    JackMIDIClient(std::unique_ptr<jack_client_t, ClientCloser> client,
                   MIDISystem::LossHandler onServerGone) noexcept;

    // JACK may cancel the threads that call these (jack_client_close does,
    // from another thread, once the server is gone), at any instruction: they
    // hold the cancellation off while they run, and take it only on their way
    // out, where nothing of theirs is left to unwind. Hence not noexcept.
    static int process(jack_nframes_t frames, void* context);
    static void serverShutDown(void* context);
    void writeQueuedMessages(jack_nframes_t frames) noexcept;
    void tellServerGone() noexcept;
    std::atomic<std::uint64_t>& slotOf(MIDITicket ticket) noexcept {
        return verdicts_[ticket % slotCount];
    }

    std::unique_ptr<jack_client_t, ClientCloser> client_;
    std::unique_ptr<jack_ringbuffer_t, RingbufferFree> ring_;
    MIDISystem::LossHandler onServerGone_;
    jack_port_t* port_ = nullptr;
    std::atomic<bool> serverGone_{false};
    // Posted by the process thread after a cycle that decided a write, and on
    // the server's going away; awaitTaken waits on it.
    sem_t decided_;
    MIDITicket lastTicket_ = 0;
    std::array<std::atomic<std::uint64_t>, slotCount> verdicts_{};
    // The writer's own copy of each slot's deadline, in monotonic nanoseconds.
    std::array<std::int64_t, slotCount> deadlines_{};
};

} // namespace varnello
