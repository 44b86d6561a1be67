/*
 * Stands in for a MIDIPatchbay whose ports and connections live in a FakeMIDIPatchbayState shared
 * with the test. The patchbay reads and edits that state. The test changes it directly, then calls
 * tell to announce the change to whatever handler open stored.
 */
#pragma once

#include "outputs/MIDIPatchbay.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace varnello::test {

// A MIDI system's ports and connections as a test sets them; it announces
// their changes itself, through `tell`. Shared with the test, so it outlives
// a patchbay owned by the object under test.
struct FakeMIDIPatchbayState {
    std::vector<MIDIPatchbay::Port> ports;
    std::set<std::pair<std::string, std::string>> connections;
    MIDIPatchbay::EventHandler handler;
    // Counts calls to open, so a test can see how often the patchbay was opened.
    int opened = 0;

    void tell(MIDIPatchbay::Event::Kind kind, std::string address = {}) const {
        // Announcements made before open or after close are dropped, since close clears the
        // handler.
        if (handler) {
            handler({kind, std::move(address)});
        }
    }
    bool connected(const std::string& destination) const {
        return std::any_of(connections.begin(), connections.end(),
                           [&](const auto& pair) { return pair.second == destination; });
    }
};

class FakeMIDIPatchbay final : public MIDIPatchbay {
public:
    explicit FakeMIDIPatchbay(std::shared_ptr<FakeMIDIPatchbayState> state)
        : state_(std::move(state)) {}

    MIDIStatus open(EventHandler onEvent) override {
        ++state_->opened;
        state_->handler = std::move(onEvent);
        return 0;
    }
    void close() noexcept override { state_->handler = nullptr; }
    std::vector<Port> inputPorts() override { return state_->ports; }
    std::optional<std::vector<std::string>> connectionsFrom(const std::string& source) override {
        std::vector<std::string> destinations;
        for (const auto& [from, to] : state_->connections) {
            if (from == source) {
                destinations.push_back(to);
            }
        }
        // Always a value, empty when the source has no connections.
        return destinations;
    }
    MIDIStatus connect(const std::string& source, const std::string& destination) override {
        // Connections are a set of (source, destination) pairs, so connecting the same pair twice
        // answers alreadyConnected and changes nothing.
        return state_->connections.emplace(source, destination).second ? 0 : alreadyConnected;
    }
    MIDIStatus disconnect(const std::string& source, const std::string& destination) override {
        // Removing an absent pair still answers 0.
        state_->connections.erase({source, destination});
        return 0;
    }
    std::string describe(MIDIStatus status) const override {
        return "status " + std::to_string(status);
    }

private:
    std::shared_ptr<FakeMIDIPatchbayState> state_;
};

} // namespace varnello::test
