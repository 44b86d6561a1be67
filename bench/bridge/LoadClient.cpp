/*
 * Drives a set of LoadIPad connections and one loopback UDP receiver from a single epoll set, and
 * times each command from its send to its acknowledgement and to its OSC datagram. runBatch and
 * runSegment fill an Awaited record with what is still outstanding, send the commands, and then
 * awaitAll calls readEvents until everything has come or the deadline passes. Each epoll
 * registration carries a token: the UDP socket has oscToken, and each iPad has its index in
 * iPads_, so readEvents can route an event to readDatagrams or to readAnswers. arrived_ outlives
 * every batch, which lets a datagram seen earlier be reported as repeated rather than unexpected.
 * connect must come before runBatch or runSegment.
 */
#include "LoadClient.h"

#include "BridgeLoadError.h"
#include "app/OscAddressTally.h"
#include "protocol/TessaroBridgeAcknowledgement.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace varnello::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The deadline covers the whole of one awaitAll call, counted from when the waiting starts, not
// each read.
constexpr auto readLimit = 10s;
// The largest uint32, so it cannot clash with an iPad token, which connect numbers from 0 up to
// count - 1.
constexpr std::uint32_t oscToken = std::numeric_limits<std::uint32_t>::max();
// Room for a burst of datagrams while the loop waits on something else.
constexpr int oscReceiveBufferBytes = 4 << 20;

// Gives fractional milliseconds; two points 1500 µs apart give 1.5.
double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Registers the descriptor level-triggered for EPOLLIN, with the token in data.u32. On failure the
// caller must still close what it opened.
void watch(int epoll, int descriptor, std::uint32_t token) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = token;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, descriptor, &event) != 0) {
        throw BridgeLoadError(BridgeLoadError::Code::poll);
    }
}

} // namespace

LoadClient::LoadClient() {
    // The socket is non-blocking, so readDatagrams and drainDatagrams can call recv until it fails
    // for want of data instead of blocking.
    oscSocket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::setsockopt(oscSocket_, SOL_SOCKET, SO_RCVBUF, &oscReceiveBufferBytes,
                 sizeof oscReceiveBufferBytes);
    // The zeroed port asks the kernel for a free one; getsockname then writes the chosen port back
    // into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (oscSocket_ < 0 ||
        ::bind(oscSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(oscSocket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (oscSocket_ >= 0) {
            ::close(oscSocket_);
        }
        throw BridgeLoadError(BridgeLoadError::Code::receiver);
    }
    oscPort_ = ntohs(address.sin_port);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        ::close(oscSocket_);
        throw BridgeLoadError(BridgeLoadError::Code::poll);
    }
    // A constructor that throws runs no destructor, so both descriptors are closed here before
    // rethrowing.
    try {
        watch(epoll_, oscSocket_, oscToken);
    } catch (...) {
        ::close(epoll_);
        ::close(oscSocket_);
        throw;
    }
}

LoadClient::~LoadClient() {
    // The iPads go first, so their sockets are closed and leave the epoll set before the epoll
    // descriptor itself is closed.
    iPads_.clear();
    ::close(epoll_);
    ::close(oscSocket_);
}

void LoadClient::connect(std::uint16_t port, int count, const std::string& prefix) {
    // Clearing first restarts the tokens at 0, so each token still equals the iPad's index in
    // iPads_.
    disconnect();
    for (int n = 0; n < count; ++n) {
        iPads_.push_back(std::make_unique<LoadIPad>(port, prefix + "-" + std::to_string(n)));
        // readAnswers uses this token as the index into iPads_.
        watch(epoll_, iPads_.back()->descriptor(), static_cast<std::uint32_t>(n));
    }
}

void LoadClient::disconnect() {
    // Closing a socket takes it out of the epoll set.
    iPads_.clear();
}

// Keeps a reference to the caller's commands, which must outlive this record. A command without an
// OSC address, or any command when datagrams are off, gets no map entry, so its cue stays -1.
LoadClient::Awaited::Awaited(const std::vector<TessaroBridgeCommand>& given,
                             TessaroBridgeAckStatus status, bool withDatagrams)
    : commands(given), expected(status), sent(given.size()), timing(given.size()) {
    if (withDatagrams) {
        for (std::size_t n = 0; n < given.size(); ++n) {
            if (const auto* address = given[n].payload.oscAddress()) {
                datagrams.emplace(*address, n);
            }
        }
    }
}

BatchTiming LoadClient::runBatch(const std::vector<TessaroBridgeCommand>& commands,
                                 TessaroBridgeAckStatus expected, bool datagrams,
                                 std::chrono::microseconds jitter) {
    const std::size_t count = commands.size();
    Awaited awaited(commands, expected, datagrams);
    // iPad n waits for exactly one answer, the one for commands[n].
    for (std::size_t n = 0; n < count; ++n) {
        awaited.answers[static_cast<std::uint32_t>(n)].push_back(n);
    }
    awaited.answersLeft = count;
    // Each iPad's moment to send, from the start of the batch, in the order they fall.
    std::vector<std::pair<std::chrono::nanoseconds, std::size_t>> due;
    // Draws nanoseconds from 0 to jitter inclusive. With no jitter nothing is drawn, so random_
    // does not advance.
    std::uniform_int_distribution<std::int64_t> spread(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(jitter).count());
    for (std::size_t n = 0; n < count; ++n) {
        due.emplace_back(jitter.count() > 0 ? std::chrono::nanoseconds(spread(random_))
                                            : std::chrono::nanoseconds(0),
                         n);
    }
    // Sorts by time, and for equal times by index. Without jitter every time is 0, so the iPads
    // send in the order 0, 1, 2 and so on.
    std::stable_sort(due.begin(), due.end());
    const auto start = Clock::now();
    for (const auto& [after, n] : due) {
        // Answers that come meanwhile are read as they come, so that their times hold.
        while (Clock::now() < start + after) {
            readEvents(awaited, 0ms);
        }
        // The time is taken just before the send, as CommandTiming's times are defined.
        awaited.sent[n] = Clock::now();
        iPads_.at(n)->send(commands[n]);
    }
    BatchTiming batch;
    // The spread runs from the first iPad in send order to the last. With 3 ms and 7 ms draws, it
    // is about 4.
    batch.sendSpread =
        millisecondsBetween(awaited.sent[due.front().second], awaited.sent[due.back().second]);
    awaitAll(awaited);
    batch.commands = std::move(awaited.timing);
    return batch;
}

SegmentTiming LoadClient::runSegment(const std::vector<TessaroBridgeCommand>& commands) {
    Awaited awaited(commands, TessaroBridgeAckStatus::accepted, true);
    // Every answer comes on iPad 0's connection, and readAnswers matches answers in command order
    // through this deque.
    auto& order = awaited.answers[0];
    for (std::size_t n = 0; n < commands.size(); ++n) {
        order.push_back(n);
    }
    awaited.answersLeft = commands.size();
    const auto sent = Clock::now();
    // The commands go out in one send, so all of them share one send time.
    std::fill(awaited.sent.begin(), awaited.sent.end(), sent);
    iPads_.at(0)->sendTogether(commands);
    awaitAll(awaited);
    return SegmentTiming{std::move(awaited.timing)};
}

void LoadClient::awaitAll(Awaited& awaited) {
    const auto deadline = Clock::now() + readLimit;
    while (!awaited.done()) {
        // Rounding up turns 0.4 ms left into 1 ms rather than 0, so the wait still blocks. left
        // reaches 0 only once the deadline has passed.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) {
            // Missing answers take precedence: the missingDatagram error is chosen only when every
            // acknowledgement has arrived.
            throw BridgeLoadError(awaited.answersLeft > 0 ? BridgeLoadError::Code::noAcknowledgement
                                                          : BridgeLoadError::Code::missingDatagram);
        }
        readEvents(awaited, left);
    }
}

void LoadClient::readEvents(Awaited& awaited, std::chrono::milliseconds wait) {
    epoll_event events[64];
    // At most 64 events are returned per call. Because the registrations are level-triggered, any
    // others stay ready for the next call.
    const int ready = ::epoll_wait(epoll_, events, 64, static_cast<int>(wait.count()));
    // On EINTR, ready is -1, so the loop does nothing and the caller's loop calls again.
    if (ready < 0 && errno != EINTR) {
        throw BridgeLoadError(BridgeLoadError::Code::poll);
    }
    for (int e = 0; e < ready; ++e) {
        const std::uint32_t token = events[e].data.u32;
        if (token == oscToken) {
            readDatagrams(awaited);
        } else {
            readAnswers(awaited, token);
        }
    }
}

void LoadClient::readDatagrams(Awaited& awaited) {
    // 65536 bytes holds any UDP payload. The buffer is resized back on each pass because the
    // previous datagram shrank it.
    std::vector<std::uint8_t> datagram(65536);
    for (;;) {
        datagram.resize(65536);
        const ssize_t got = ::recv(oscSocket_, datagram.data(), datagram.size(), 0);
        // The arrival is stamped right after recv and before any parsing, so parsing time is not
        // counted.
        const auto arrival = Clock::now();
        // Any failure ends the drain, including EAGAIN once the queue is empty.
        if (got < 0) {
            return;
        }
        datagram.resize(static_cast<std::size_t>(got));
        auto address = testing::oscAddressOf(datagram);
        const auto found = awaited.datagrams.find(address);
        if (found == awaited.datagrams.end()) {
            // An address this batch does not await counts as repeated if it has arrived before, in
            // this batch or an earlier one; otherwise it is unexpected.
            throw BridgeLoadError(arrived_.contains(address)
                                      ? BridgeLoadError::Code::repeatedDatagram
                                      : BridgeLoadError::Code::unexpectedDatagram);
        }
        awaited.timing[found->second].cue =
            millisecondsBetween(awaited.sent[found->second], arrival);
        // The entry is erased so that a second copy of the datagram takes the error path above.
        awaited.datagrams.erase(found);
        arrived_.insert(std::move(address));
    }
}

void LoadClient::readAnswers(Awaited& awaited, std::uint32_t iPad) {
    // Every message completed so far shares this one arrival stamp.
    const auto messages = iPads_.at(iPad)->readAvailable();
    const auto arrival = Clock::now();
    auto& order = awaited.answers[iPad];
    for (const auto& message : messages) {
        const auto* answer = message.bodyIf<TessaroBridgeAcknowledgement>();
        // An answer on an iPad that awaits nothing fails as unexpected.
        if (answer == nullptr || order.empty()) {
            throw BridgeLoadError(BridgeLoadError::Code::unexpectedAnswer);
        }
        const std::size_t n = order.front();
        order.pop_front();
        // Answers are matched strictly in order: the oldest outstanding command on this iPad must
        // carry the same id and the expected status.
        if (answer->commandID != awaited.commands[n].id || answer->status != awaited.expected) {
            throw BridgeLoadError(BridgeLoadError::Code::wrongAnswer);
        }
        --awaited.answersLeft;
        awaited.timing[n].acknowledgement = millisecondsBetween(awaited.sent[n], arrival);
    }
}

// Used outside batches. Each datagram is checked against arrived_ but not added to it, and an
// empty tolerated string tolerates nothing.
std::size_t LoadClient::drainDatagrams(std::chrono::milliseconds wait,
                                       const std::string& tolerated) {
    const auto deadline = Clock::now() + wait;
    std::size_t toleratedCount = 0;
    std::vector<std::uint8_t> datagram(65536);
    for (;;) {
        datagram.resize(65536);
        const ssize_t got = ::recv(oscSocket_, datagram.data(), datagram.size(), 0);
        if (got >= 0) {
            datagram.resize(static_cast<std::size_t>(got));
            const auto address = testing::oscAddressOf(datagram);
            if (!tolerated.empty() && address == tolerated) {
                ++toleratedCount;
                continue;
            }
            throw BridgeLoadError(arrived_.contains(address)
                                      ? BridgeLoadError::Code::repeatedDatagram
                                      : BridgeLoadError::Code::unexpectedDatagram);
        }
        // The time left is rounded up so the poll below does not spin on a 0 ms wait before the
        // deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) {
            return toleratedCount;
        }
        // The poll's result is not needed: recv runs again either way, and the deadline is checked
        // on every pass.
        pollfd descriptor{oscSocket_, POLLIN, 0};
        ::poll(&descriptor, 1, static_cast<int>(left.count()));
    }
}

} // namespace varnello::bench
