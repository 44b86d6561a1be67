#pragma once

#include "LoadIPad.h"
#include "protocol/TessaroBridgeCommand.h"
#include "protocol/TessaroBridgeEnumerations.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace varnello::bench {

// One command's times in milliseconds from just before its frame was sent: to its
// acknowledgement and, when it asked for one, to its OSC datagram (else negative).
struct CommandTiming {
    double acknowledgement = 0;
    double cue = -1;
};

struct BatchTiming {
    std::vector<CommandTiming> commands;
    // From the first command's send to the last one's.
    double sendSpread = 0;
};

// Two or more commands of one iPad sent in one segment: each one's times, and when
// each answer arrived, in milliseconds from the send.
struct SegmentTiming {
    std::vector<CommandTiming> commands;
};

// The report's iPads and its OSC receiver, all driven from the calling thread by one
// epoll loop over non-blocking sockets; arrivals are stamped with steady_clock as the
// loop reads them. Every wait gives up after 10 seconds. Called from one thread only.
class LoadClient {
public:
    // Throws BridgeLoadError(receiver, poll).
    LoadClient();
    ~LoadClient();

    LoadClient(const LoadClient&) = delete;
    LoadClient& operator=(const LoadClient&) = delete;

    // Where the bridge is to send its OSC datagrams (127.0.0.1).
    std::uint16_t oscPort() const noexcept { return oscPort_; }

    // Replaces the connected iPads by `count` new ones named <prefix>-<n>.
    void connect(std::uint16_t port, int count, const std::string& prefix);
    void disconnect();

    // One command per iPad, iPad n sending commands[n]: every acknowledgement must
    // name its command with `expected`; with `datagrams`, every command's OSC address
    // must arrive exactly once. With a `jitter`, each iPad sends a uniformly random
    // time from 0 to it after the batch starts, as tablets that are not in lock step
    // do; without, one after another at once. Throws BridgeLoadError for anything else.
    BatchTiming runBatch(const std::vector<TessaroBridgeCommand>& commands,
                         TessaroBridgeAckStatus expected, bool datagrams,
                         std::chrono::microseconds jitter = std::chrono::microseconds(0));

    // The first iPad sends all of `commands` in one segment; each must be accepted,
    // in order, and its datagram arrive once. Throws BridgeLoadError otherwise.
    SegmentTiming runSegment(const std::vector<TessaroBridgeCommand>& commands);

    // Reads datagrams for `wait`; any but `tolerated` fails as unexpected (or
    // repeated). Returns how many of `tolerated` came.
    std::size_t drainDatagrams(std::chrono::milliseconds wait, const std::string& tolerated = {});

private:
    // What a batch or segment still waits for.
    struct Awaited {
        Awaited(const std::vector<TessaroBridgeCommand>& commands, TessaroBridgeAckStatus status,
                bool datagrams);

        const std::vector<TessaroBridgeCommand>& commands;
        TessaroBridgeAckStatus expected;
        std::vector<std::chrono::steady_clock::time_point> sent;
        // Per iPad, the commands whose answers it waits for, in order.
        std::unordered_map<std::uint32_t, std::deque<std::size_t>> answers;
        std::size_t answersLeft = 0;
        std::unordered_map<std::string, std::size_t> datagrams;
        std::vector<CommandTiming> timing;

        bool done() const noexcept { return answersLeft == 0 && datagrams.empty(); }
    };

    // Reads what is there, waiting at most `wait`, and checks it against `awaited`.
    void readEvents(Awaited& awaited, std::chrono::milliseconds wait);
    void readDatagrams(Awaited& awaited);
    void readAnswers(Awaited& awaited, std::uint32_t iPad);
    void awaitAll(Awaited& awaited);

    int oscSocket_ = -1;
    std::uint16_t oscPort_ = 0;
    int epoll_ = -1;
    std::vector<std::unique_ptr<LoadIPad>> iPads_;
    // Every address that has arrived, to tell a repeated datagram from a stray one.
    std::unordered_set<std::string> arrived_;
    // Fixed, so that runs draw the same jitter.
    std::mt19937_64 random_{20261215};
};

} // namespace varnello::bench
