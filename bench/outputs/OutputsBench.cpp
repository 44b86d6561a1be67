// The time one command spends in each output: one OSC send to a numeric
// loopback address (resolution, socket, sendto, close), the same with backup
// destinations beside it, one MIDI hand-over on the JACK backend (validation and
// the write to the process thread), and one whole MIDI send there (the hand-over
// and the wait until a process cycle took it). Each iteration times one call; the
// median and the 99th percentile of those times are reported as counters, in
// microseconds.

#include "outputs/MIDIBackendChoice.h"
#include "outputs/OSCBackupSender.h"
#include "outputs/OSCForwarder.h"
#include "outputs/SystemDatagramNetwork.h"
#include "outputs/VirtualMIDISource.h"

#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace varnello {
namespace {

using Clock = std::chrono::steady_clock;

void reportPercentiles(benchmark::State& state, std::vector<double>& microseconds) {
    if (microseconds.empty()) {
        return;
    }
    std::sort(microseconds.begin(), microseconds.end());
    const auto at = [&](double fraction) {
        const auto index = static_cast<std::size_t>(fraction * (microseconds.size() - 1));
        return microseconds[index];
    };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
}

double microsecondsBetween(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::micro>(end - start).count();
}

// A loopback UDP socket that takes the datagrams; read outside the timed part.
class LoopbackSink {
public:
    LoopbackSink() {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackSink() { ::close(socket_); }
    LoopbackSink(const LoopbackSink&) = delete;
    LoopbackSink& operator=(const LoopbackSink&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    void drain() const {
        char datagram[2048];
        while (::recv(socket_, datagram, sizeof datagram, 0) > 0) {
        }
    }

private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

void oscSendToNumericLoopback(benchmark::State& state) {
    const LoopbackSink sink;
    const OSCForwarder forwarder;
    const OSCForwardingConfiguration configuration{
        .isEnabled = true, .host = "127.0.0.1", .port = sink.port()};
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    int sinceDrain = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        forwarder.send("/varnello/cue/1", configuration);
        samples.push_back(microsecondsBetween(start, Clock::now()));
        if (++sinceDrain == 64) {
            state.PauseTiming();
            sink.drain();
            sinceDrain = 0;
            state.ResumeTiming();
        }
    }
    reportPercentiles(state, samples);
}
BENCHMARK(oscSendToNumericLoopback)->Iterations(20000)->Unit(benchmark::kMicrosecond);

double medianOf(std::vector<double> samples) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// What the backups add to one OSC command on the road: sends with and without
// state.range(0) backups (loopback sockets that nobody reads but this), taken
// in turn so that both meet the machine in the same state. Counters: the two
// medians and their difference per backup, in microseconds.
void oscBackupsAddedCost(benchmark::State& state) {
    const auto backupCount = static_cast<std::size_t>(state.range(0));
    const LoopbackSink main;
    std::vector<std::unique_ptr<LoopbackSink>> sinks;
    std::vector<OSCBackupDestination> destinations;
    for (std::size_t i = 0; i < backupCount; ++i) {
        sinks.push_back(std::make_unique<LoopbackSink>());
        destinations.push_back({"127.0.0.1", sinks.back()->port()});
    }
    const auto network = std::make_shared<SystemDatagramNetwork>();
    OSCBackupSender none(network);
    OSCBackupSender backups(network);
    backups.setDestinations(destinations);
    const auto allSending = [&backups] {
        const auto statuses = backups.statuses();
        return std::all_of(statuses.begin(), statuses.end(), [](const OSCBackupStatus& status) {
            return status.state.kind() == OSCBackupState::Case::sending;
        });
    };
    for (int wait = 0; wait < 5000 && !allSending(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!allSending()) {
        state.SkipWithError("the backups were not ready within 5 s");
        return;
    }
    const OSCForwarder forwarder;
    const OSCForwardingConfiguration configuration{
        .isEnabled = true, .host = "127.0.0.1", .port = main.port()};
    std::vector<double> alone;
    std::vector<double> beside;
    int sinceDrain = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        forwarder.send("/varnello/cue/1", configuration, none);
        alone.push_back(microsecondsBetween(start, Clock::now()));
        start = Clock::now();
        forwarder.send("/varnello/cue/1", configuration, backups);
        beside.push_back(microsecondsBetween(start, Clock::now()));
        if (++sinceDrain == 32) {
            state.PauseTiming();
            main.drain();
            for (const auto& sink : sinks) {
                sink->drain();
            }
            sinceDrain = 0;
            state.ResumeTiming();
        }
    }
    const double aloneMedian = medianOf(alone);
    const double besideMedian = medianOf(beside);
    state.counters["main_only_us"] = aloneMedian;
    state.counters["with_backups_us"] = besideMedian;
    state.counters["per_backup_us"] =
        (besideMedian - aloneMedian) / static_cast<double>(backupCount);
}
BENCHMARK(oscBackupsAddedCost)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->Iterations(10000)
    ->Unit(benchmark::kMicrosecond);

// The source on the running JACK server; nothing (and the benchmark skipped) without one.
std::unique_ptr<VirtualMIDISource> jackSource(benchmark::State& state) {
    auto source =
        std::make_unique<VirtualMIDISource>(makeMIDISystem(MIDIBackendChoice::jack), 0x54564231);
    if (source->state() != MIDIConnectionState::connected) {
        const std::string why = source->status().failure ? source->status().failure->message() : "";
        state.SkipWithError(("no JACK server answers: " + why).c_str());
        return nullptr;
    }
    return source;
}

void jackMIDIHandOver(benchmark::State& state) {
    const auto source = jackSource(state);
    if (!source) {
        return;
    }
    const std::uint8_t noteOn[] = {0x90, 0x3C, 0x64};
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = Clock::now();
        const VirtualMIDISource::Delivery delivery = source->post(noteOn);
        samples.push_back(microsecondsBetween(start, Clock::now()));
        state.PauseTiming();
        source->confirm(delivery);
        state.ResumeTiming();
    }
    reportPercentiles(state, samples);
}
BENCHMARK(jackMIDIHandOver)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Up to one period of the server each: what taking a cue at the cycle costs.
void jackMIDISendToTheCycle(benchmark::State& state) {
    const auto source = jackSource(state);
    if (!source) {
        return;
    }
    const std::uint8_t noteOn[] = {0x90, 0x3C, 0x64};
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = Clock::now();
        source->send(noteOn);
        samples.push_back(microsecondsBetween(start, Clock::now()));
    }
    reportPercentiles(state, samples);
}
BENCHMARK(jackMIDISendToTheCycle)->Iterations(1000)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace varnello
