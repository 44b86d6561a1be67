// How soon the real bridge connects its MIDI port to a named destination that
// (re)appears, and whether every cue sent after that is heard: the destination
// is closed and opened again `--restarts` times (20 by default) while the bridge
// runs, on the ALSA sequencer (run inside alsa-vm), on a running jackd (under
// scripts/with-test-services.sh) or on a PipeWire of its own (run under
// pw-jack). Each time runs from the moment the destination begins to open its
// client (as a synthesizer starting would) to the moment a client of the
// report's own hears the system announce the bridge's connection to it: an
// upper bound of the bridge's own reaction, which includes the destination's
// opening and the announcement's way to the report. Prints each time, when the
// destination's port was announced, their median and maximum, and the rounds
// whose cues were all heard, and the bridge's log of every round slower than
// the bridge's aim of 250 ms. Exit status 0 when every
// round connected and carried its cues, 1 otherwise, 2 for a bad command line.

#include "../../tests/app/MIDIDestinationBridge.h"
#include "../../tests/outputs/AlsaSequencerReader.h"
#include "../../tests/outputs/JackMIDIReader.h"
#include "ConnectionClock.h"
#include "support/PipeWireSession.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jack/jack.h>
#include <string>
#include <vector>

namespace varnello::report {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr const char* synthName = "report-synth";
// The bridge aims to connect a destination within this of its appearance.
constexpr double aimMilliseconds = 250;

// The destination as the report opens and closes it: a client of its own with
// one MIDI input, which tells what it heard.
class Destination {
public:
    virtual ~Destination() = default;
    virtual bool open() = 0;
    virtual void close() = 0;
    // Its input's address, and the bridge's port's, once both exist.
    virtual std::string address() const = 0;
    virtual std::string bridgeAddress() const = 0;
    virtual std::vector<int> notesHeard(std::chrono::milliseconds wait) = 0;
};

std::vector<int> noteOns(const std::vector<std::vector<std::uint8_t>>& events) {
    std::vector<int> notes;
    for (const auto& event : events) {
        if (event.size() == 3 && event[0] == 0x90) {
            notes.push_back(event[1]);
        }
    }
    return notes;
}

class AlsaDestination final : public Destination {
public:
    bool open() override {
        reader_ = test::AlsaSequencerReader::open(synthName);
        return reader_ != nullptr;
    }
    void close() override { reader_.reset(); }
    std::string address() const override { return reader_->address(); }
    std::string bridgeAddress() const override {
        const auto ports = reader_->findPorts("Varnello Bridge", "Varnello Bridge");
        return ports.size() == 1 ? std::to_string(ports[0].address.client) + ":" +
                                       std::to_string(ports[0].address.port)
                                 : std::string();
    }
    std::vector<int> notesHeard(std::chrono::milliseconds wait) override {
        return noteOns(reader_->take(SIZE_MAX, static_cast<int>(wait.count())));
    }

private:
    std::unique_ptr<test::AlsaSequencerReader> reader_;
};

class JackDestination final : public Destination {
public:
    bool open() override {
        reader_ = test::JackMIDIReader::open(synthName);
        return reader_ != nullptr;
    }
    void close() override { reader_.reset(); }
    std::string address() const override { return reader_->portName(); }
    std::string bridgeAddress() const override { return "Varnello Bridge:Varnello Bridge"; }
    std::vector<int> notesHeard(std::chrono::milliseconds wait) override {
        return noteOns(reader_->take(SIZE_MAX, wait, wait));
    }

private:
    std::unique_ptr<test::JackMIDIReader> reader_;
};

struct Round {
    std::optional<double> milliseconds; // appearance to connection
    bool cuesHeard = false;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int usage() {
    std::fputs("usage: midi_destination_report --system alsa|jack|pipewire [--restarts N]\n",
               stderr);
    return 2;
}

int run(const std::string& system, int restarts) {
    testing::TemporaryFolder folder;
    std::unique_ptr<testing::PipeWireSession> pipewire;
    std::map<std::string, std::string> environment;
    std::vector<std::string> launcher;
    if (system == "pipewire") {
        pipewire = std::make_unique<testing::PipeWireSession>(folder.path());
        if (!pipewire->start()) {
            std::fprintf(stderr, "PipeWire did not start:\n%s", pipewire->output().c_str());
            return 1;
        }
        // This process's own JACK clients, through pw-jack's library, go there too.
        environment = pipewire->environment();
        for (const auto& [name, value] : environment) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        launcher = {"/usr/bin/pw-jack"};
    }
    const bool alsa = system == "alsa";
    auto clock = alsa ? ConnectionClock::watchAlsa() : ConnectionClock::watchJack();
    if (!clock) {
        std::fprintf(stderr, "The %s MIDI system cannot be watched.\n", system.c_str());
        return 1;
    }
    std::unique_ptr<Destination> destination;
    if (alsa) {
        destination = std::make_unique<AlsaDestination>();
    } else {
        destination = std::make_unique<JackDestination>();
    }
    endtoend::MIDIDestinationBridge bridge(folder.path(), alsa ? "alsa" : "jack", {synthName},
                                           environment, launcher);
    if (!bridge.start()) {
        std::fprintf(stderr, "The bridge did not start:\n%s",
                     bridge.process().errorOutput().c_str());
        return 1;
    }
    std::vector<Round> rounds;
    for (int round = 1; round <= restarts; ++round) {
        destination->close();
        std::this_thread::sleep_for(150ms);
        clock->clear();
        const std::size_t logFrom = bridge.process().errorOutputSize();
        const auto opening = Clock::now();
        if (!destination->open()) {
            std::fprintf(stderr, "round %d: the destination could not be opened\n", round);
            rounds.push_back({});
            continue;
        }
        const std::string to = destination->address();
        const std::string from = destination->bridgeAddress();
        const auto deadline = Clock::now() + 5s;
        std::optional<Clock::time_point> connected;
        while (!connected && Clock::now() < deadline) {
            connected = clock->connected(from, to);
            std::this_thread::sleep_for(1ms);
        }
        const auto appeared = clock->appeared(to);
        Round result;
        if (connected) {
            result.milliseconds =
                std::chrono::duration<double, std::milli>(*connected - opening).count();
        }
        result.cuesHeard = bridge.carriesCues(
            [&](std::chrono::milliseconds wait) { return destination->notesHeard(wait); }, 60, 5);
        if (result.milliseconds) {
            std::printf("round %2d: connected %7.2f ms after the destination began to open "
                        "(its port announced after %.2f ms); cues %s\n",
                        round, *result.milliseconds,
                        appeared
                            ? std::chrono::duration<double, std::milli>(*appeared - opening).count()
                            : -1.0,
                        result.cuesHeard ? "all heard" : "LOST");
        } else {
            std::printf("round %2d: NOT CONNECTED within 5 s\n", round);
        }
        if (!result.milliseconds || *result.milliseconds > aimMilliseconds) {
            // What the bridge said meanwhile: the destination's states as it saw them.
            std::printf("  the bridge's log of this round:\n%s",
                        bridge.process().errorOutput().substr(logFrom).c_str());
        }
        rounds.push_back(result);
    }
    std::vector<double> times;
    int cuesHeard = 0;
    for (const Round& round : rounds) {
        if (round.milliseconds) {
            times.push_back(*round.milliseconds);
        }
        cuesHeard += round.cuesHeard ? 1 : 0;
    }
    std::printf("\n%s: %zu of %d restarts of the destination connected", system.c_str(),
                times.size(), restarts);
    if (!times.empty()) {
        std::printf("; from its start to its connection: median %.2f ms, max %.2f ms, min %.2f ms",
                    median(times), *std::max_element(times.begin(), times.end()),
                    *std::min_element(times.begin(), times.end()));
    }
    std::printf("\n%s: after %d of %d reconnections the 5 cues that followed were all heard\n",
                system.c_str(), cuesHeard, restarts);
    destination->close();
    bridge.stop();
    return static_cast<int>(times.size()) == restarts && cuesHeard == restarts ? 0 : 1;
}

} // namespace
} // namespace varnello::report

int main(int argc, char** argv) {
    std::string system;
    int restarts = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--system" && i + 1 < argc) {
            system = argv[++i];
        } else if (argument == "--restarts" && i + 1 < argc) {
            restarts = std::atoi(argv[++i]);
        } else {
            return varnello::report::usage();
        }
    }
    if ((system != "alsa" && system != "jack" && system != "pipewire") || restarts < 1) {
        return varnello::report::usage();
    }
    // A JACK client of this process's that finds no server says so itself.
    jack_set_error_function(+[](const char*) {});
    return varnello::report::run(system, restarts);
}
