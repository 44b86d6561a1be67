/*
 * A scripted DatagramNetwork for tests. The script and the record live in a ScriptedNetworkState
 * held through a shared_ptr, so the test keeps reading the calls, the sent datagrams and the
 * open-socket count after handing the network to the code under test. resolve yields one IPv4 UDP
 * destination per entry and carries the entry's index in the port field. openConnectedSocket and
 * sendTo read that index back to pick the entry's outcome, while openSocket uses up entries in
 * order through its own counter. Descriptors are 1000 plus an entry index, and failures come back
 * as negative errno values.
 */
#pragma once

#include "outputs/DatagramNetwork.h"

#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace varnello::test {

// A resolver and socket layer whose entries and failures a test writes down,
// recording every call. Reaches outcomes real loopback sockets cannot give.
// One thread at a time.
struct ScriptedNetworkState {
    // One scripted destination; its position in entries is the index that resolve encodes and the
    // other calls read back.
    struct Entry {
        int socketError = 0;  // openSocket fails with this errno when non-zero
        // Any negative value sends the whole datagram; a non-negative value is returned as it is,
        // so 3 for a 10-byte datagram reports a short send.
        long sendResult = -1; // -1: send the whole datagram
        int sendError = 0;    // sendTo fails with this errno when non-zero
    };

    // When false, resolve still records the call but returns no destinations at all.
    bool resolves = true;
    std::vector<Entry> entries;

    // One text line per call, in call order, such as "open 2 2 17" or "send 1000 to 0", for tests
    // to compare whole sequences.
    std::vector<std::string> calls;
    std::vector<std::vector<std::uint8_t>> sent;
    // Rises on each successful open and falls on each close, so a test can check that every socket
    // was closed.
    int openSockets = 0;
};

class ScriptedDatagramNetwork final : public DatagramNetwork {
public:
    explicit ScriptedDatagramNetwork(std::shared_ptr<ScriptedNetworkState> state)
        : state_(std::move(state)) {}

    std::optional<std::vector<DatagramDestination>> resolve(const std::string& host,
                                                            const std::string& port) override {
        state_->calls.push_back("resolve " + host + " " + port);
        if (!state_->resolves) {
            return std::nullopt;
        }
        std::vector<DatagramDestination> destinations;
        for (std::size_t i = 0; i < state_->entries.size(); ++i) {
            DatagramDestination destination;
            destination.family = AF_INET;
            destination.socketType = SOCK_DGRAM;
            destination.protocol = IPPROTO_UDP;
            // The entry's index travels in the port, so sendTo knows which entry it serves.
            auto& address = reinterpret_cast<sockaddr_in&>(destination.address);
            address.sin_family = AF_INET;
            // The index is stored without byte-order conversion and read back the same way; it
            // must fit in 16 bits.
            address.sin_port = static_cast<in_port_t>(i);
            destination.addressLength = sizeof(sockaddr_in);
            destinations.push_back(destination);
        }
        return destinations;
    }

    int openSocket(int family, int socketType, int protocol) override {
        state_->calls.push_back("open " + std::to_string(family) + " " +
                                std::to_string(socketType) + " " + std::to_string(protocol));
        // Each call uses up the next entry whatever destination the socket is for, so a test needs
        // at least as many entries as openSocket calls.
        const int error = state_->entries[openIndex_++].socketError;
        if (error != 0) {
            // For example, socketError EAFNOSUPPORT makes this return -EAFNOSUPPORT.
            return -error;
        }
        ++state_->openSockets;
        // openIndex_ has already moved on, so the first open returns 1000 and the second 1001.
        return 1000 + static_cast<int>(openIndex_ - 1);
    }

    int openConnectedSocket(const DatagramDestination& destination) override {
        const auto index = reinterpret_cast<const sockaddr_in&>(destination.address).sin_port;
        state_->calls.push_back("connect to " + std::to_string(index));
        // at() throws for an index that no entry has.
        const int error = state_->entries.at(index).socketError;
        if (error != 0) {
            return -error;
        }
        ++state_->openSockets;
        // Numbered like openSocket, so entry 0's socket is 1000 whichever way it was opened.
        return 1000 + static_cast<int>(index);
    }

    long sendTo(int socket, std::span<const std::uint8_t> datagram,
                const DatagramDestination& destination) override {
        const auto index = reinterpret_cast<const sockaddr_in&>(destination.address).sin_port;
        state_->calls.push_back("send " + std::to_string(socket) + " to " + std::to_string(index));
        const auto& entry = state_->entries.at(index);
        if (entry.sendError != 0) {
            return -entry.sendError;
        }
        // Only sends that are not failed are recorded, and always in full, even when sendResult
        // reports fewer bytes.
        state_->sent.emplace_back(datagram.begin(), datagram.end());
        return entry.sendResult < 0 ? static_cast<long>(datagram.size()) : entry.sendResult;
    }

    void closeSocket(int socket) noexcept override {
        state_->calls.push_back("close " + std::to_string(socket));
        --state_->openSockets;
    }

private:
    std::shared_ptr<ScriptedNetworkState> state_;
    // Kept per network object, not in the shared state, so a new network starts again at entry 0.
    std::size_t openIndex_ = 0;
};

} // namespace varnello::test
