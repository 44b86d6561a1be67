#pragma once

#include "RealBridge.h"
#include "support/MillisecondsUntil.h"
#include "support/TemporaryFolder.h"
#include "support/Uuid.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnello::endtoend {

// The real program, headless, with MIDI destinations named in its preferences,
// and an iPad that sends it MIDI cues: for the tests that the bridge keeps its
// port connected to them, on each MIDI system.
class MIDIDestinationBridge {
public:
    using Clock = std::chrono::steady_clock;

    // `launcher`: a program that execs the rest, such as pw-jack.
    MIDIDestinationBridge(const std::filesystem::path& folder, std::string midi,
                          const std::vector<std::string>& destinations,
                          std::map<std::string, std::string> environment = {},
                          std::vector<std::string> launcher = {})
        : folder_(folder), midi_(std::move(midi)), environment_(std::move(environment)),
          launcher_(std::move(launcher)) {
        testing::writeFile(folder_ / "config" / "TessaroBridge" / "preferences.json",
                           nlohmann::json{{"midiDestinations", destinations}}.dump());
        environment_["XDG_DATA_HOME"] = (folder_ / "data").string();
        environment_["XDG_CONFIG_HOME"] = (folder_ / "config").string();
    }

    // Starts the program and connects the iPad; false when either failed.
    bool start() {
        std::vector<std::string> command = launcher_;
        command.push_back(VARNELLO_BRIDGE_BINARY);
        std::vector<std::string> arguments(command.begin() + 1, command.end());
        arguments.insert(arguments.end(), {"--headless", "--midi=" + midi_});
        iPad_.reset();
        process_ = std::make_unique<BridgeProcess>(command.front(), arguments, environment_);
        const auto line =
            process_->awaitLine(std::string(testing::readyLineStart), std::chrono::seconds(30));
        if (!line) {
            return false;
        }
        ready_ = Clock::now();
        iPad_ = connectIPad(testing::readyPort(*line));
        return iPad_ != nullptr;
    }

    // Stops it with SIGTERM; true when it ended with status 0.
    bool stop() {
        iPad_.reset();
        const auto status = process_->terminate(std::chrono::seconds(20));
        return status == 0;
    }

    // The answer's status ("accepted", "rejected") to one note-on cue.
    std::string sendNote(int note) {
        const std::string id = Uuid::random().text();
        if (!iPad_ || !iPad_->send(R"({"type":"command","body":{"id":")" + id +
                                   R"(","payload":{"type":"midi","bytes":[144,)" +
                                   std::to_string(note) + ",100]}}}")) {
            return "unsent";
        }
        const auto answer = iPad_->receive();
        if (!answer || (*answer)["body"].value("commandID", "") != id) {
            return "unanswered";
        }
        return (*answer)["body"].value("status", "");
    }

    // Sends `probe` notes until `heard` reports one (a new connection carries MIDI
    // from the next cycle on), then `count` more, each of which must be heard:
    // true when they all were, in order.
    bool carriesCues(const std::function<std::vector<int>(std::chrono::milliseconds)>& heard,
                     int probe, int count) {
        bool connected = false;
        for (int attempt = 0; attempt < 50 && !connected; ++attempt) {
            sendNote(probe);
            for (int note : heard(std::chrono::milliseconds(200))) {
                connected = connected || note == probe;
            }
        }
        if (!connected) {
            whyNotCarried_ = "no probe was heard";
            return false;
        }
        std::vector<int> expected;
        for (int i = 0; i < count; ++i) {
            expected.push_back(probe + 1 + i);
            if (const std::string status = sendNote(expected.back()); status != "accepted") {
                whyNotCarried_ = "cue " + std::to_string(i + 1) + " was answered " + status;
                return false;
            }
        }
        std::vector<int> got;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline && got.size() < expected.size() + 8) {
            for (int note : heard(std::chrono::milliseconds(200))) {
                // Late probes may still come; the cues after them are what count.
                if (note != probe) {
                    got.push_back(note);
                }
            }
            if (got == expected) {
                return true;
            }
        }
        whyNotCarried_ = "heard";
        for (const int note : got) {
            whyNotCarried_ += " " + std::to_string(note);
        }
        return got == expected;
    }
    // Why the last carriesCues was false.
    const std::string& whyNotCarried() const noexcept { return whyNotCarried_; }

    BridgeProcess& process() { return *process_; }
    // When the last start reported that iPads can connect.
    Clock::time_point readyAt() const noexcept { return ready_; }

private:
    std::filesystem::path folder_;
    std::string midi_;
    std::map<std::string, std::string> environment_;
    std::vector<std::string> launcher_;
    std::unique_ptr<BridgeProcess> process_;
    std::unique_ptr<FramedConnection> iPad_;
    Clock::time_point ready_{};
    std::string whyNotCarried_;
};

} // namespace varnello::endtoend
