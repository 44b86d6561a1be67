#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnello::test {

// A JACK client with one MIDI input port that collects every event it reads,
// in order, for the test thread to take.
class JackMIDIReader {
public:
    // Nothing when no JACK server answers. The port is named "in".
    static std::unique_ptr<JackMIDIReader>
    open(const std::string& clientName = "varnello-test-reader");
    // open, tried every 25 ms until a server answers (one starting, or coming
    // back); nothing after `limit`.
    static std::unique_ptr<JackMIDIReader>
    openOnceServed(const std::string& clientName = "varnello-test-reader",
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
    ~JackMIDIReader();

    JackMIDIReader(const JackMIDIReader&) = delete;
    JackMIDIReader& operator=(const JackMIDIReader&) = delete;

    jack_client_t* client() const noexcept { return client_; }
    // Connects the given output port to the reader's input.
    bool connectFrom(const std::string& outputPort);
    // Whether the output port sends to the reader's input, whoever connected them.
    bool connectedFrom(const std::string& outputPort) const;
    // The input port's full name.
    std::string portName() const;
    // Cycles the server lost so far: what was sent in them never arrives.
    int xruns() const noexcept { return xruns_.load(); }
    // Waits until `count` events have arrived, or none for `idle`, or the wait
    // ends, and returns them all.
    std::vector<std::vector<std::uint8_t>> take(std::size_t count, std::chrono::milliseconds wait,
                                                std::chrono::milliseconds idle);
    std::vector<std::vector<std::uint8_t>> take(std::size_t count, std::chrono::milliseconds wait) {
        return take(count, wait, wait);
    }

private:
    JackMIDIReader(jack_client_t* client, jack_port_t* port, jack_ringbuffer_t* ring) noexcept
        : client_(client), port_(port), ring_(ring) {}

    static int process(jack_nframes_t frames, void* context) noexcept;
    static int xrun(void* context) noexcept;

    jack_client_t* client_;
    jack_port_t* port_;
    jack_ringbuffer_t* ring_;
    std::vector<std::vector<std::uint8_t>> events_;
    std::atomic<int> xruns_{0};
};

} // namespace varnello::test
