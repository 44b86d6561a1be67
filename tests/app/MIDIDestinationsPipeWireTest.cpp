// The real program under pw-jack, on a PipeWire and WirePlumber of the test's
// own: a consumer named in its preferences (jack_midi_dump under pw-jack, a
// program of PipeWire's JACK layer as a synthesizer would be) hears the cues,
// again after PipeWire restarts and after the bridge restarts, with no manual
// step. Prints how long the cues took to come back.

#include "ChildProcess.h"
#include "MIDIDestinationBridge.h"
#include "support/PipeWireSession.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <regex>

namespace varnello::endtoend {
namespace {

using namespace std::chrono_literals;

constexpr const char* consumerName = "varnello-test-synth";

// jack_midi_dump under pw-jack, its lines ("   0: 90 3c 64 note on ...") read as
// they come. Each run is bounded by timeout and stopped by its pid; one that ended
// (PipeWire's JACK layer may refuse a client while the session settles) is started
// again, at most three times.
class Consumer {
public:
    Consumer(const std::filesystem::path& folder, const testing::PipeWireSession& pipewire, int run)
        : output_(folder / ("consumer-" + std::to_string(run) + ".log")),
          environment_{pipewire.environment(), {}} {
        start();
    }
    // SIGTERM, which timeout passes on to jack_midi_dump: a SIGKILL would end
    // timeout alone and leave its child running.
    ~Consumer() { stop(); }
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    // The notes of the note-ons printed since the last call, waiting at most `wait`
    // for the first.
    std::vector<int> notesHeard(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::vector<int> notes;
        while (notes.empty() && std::chrono::steady_clock::now() < deadline) {
            if (!process_->running() && starts_ < 4) {
                stop();
                start();
            }
            const std::string text = process_->output();
            static const std::regex noteOn(R"(: 90 ([0-9a-f]{2}) 64)");
            for (auto match = std::sregex_iterator(text.begin() + static_cast<long>(read_),
                                                   text.end(), noteOn);
                 match != std::sregex_iterator(); ++match) {
                notes.push_back(std::stoi((*match)[1].str(), nullptr, 16));
            }
            // Whole lines only: a line may be half written.
            const auto lastLine = text.rfind('\n');
            if (lastLine != std::string::npos && lastLine + 1 > read_) {
                read_ = lastLine + 1;
            }
            if (notes.empty()) {
                std::this_thread::sleep_for(10ms);
            }
        }
        return notes;
    }

private:
    void start() {
        process_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{"/usr/bin/timeout", "120", "stdbuf", "-oL", "pw-jack",
                                     "jack_midi_dump", consumerName},
            environment_, output_);
        ++starts_;
        // The new run's output starts the file afresh.
        read_ = 0;
    }
    void stop() {
        process_->sendSignal(SIGTERM);
        process_->waitForExit(5s);
    }

    std::filesystem::path output_;
    testing::ChildProcess::Environment environment_;
    std::unique_ptr<testing::ChildProcess> process_;
    int starts_ = 0;
    std::size_t read_ = 0;
};

TEST(MIDIDestinationsPipeWireTest, TheConsumerHearsTheCuesAcrossRestartsOfPipeWireAndTheBridge) {
    if (!testing::PipeWireSession::installed()) {
        GTEST_SKIP() << "PipeWire is not installed";
    }
    testing::TemporaryFolder folder;
    testing::PipeWireSession pipewire(folder.path());
    ASSERT_TRUE(pipewire.start()) << pipewire.output();
    int runs = 0;
    auto consumer = std::make_unique<Consumer>(folder.path(), pipewire, ++runs);
    MIDIDestinationBridge bridge(folder.path(), "jack", {consumerName}, pipewire.environment(),
                                 {"/usr/bin/pw-jack"});
    ASSERT_TRUE(bridge.start()) << bridge.process().errorOutput();

    const auto hearsCues = [&](const char* what, std::chrono::steady_clock::time_point from) {
        const bool carried = bridge.carriesCues(
            [&](std::chrono::milliseconds wait) { return consumer->notesHeard(wait); }, 60, 5);
        EXPECT_TRUE(carried) << what << ": " << bridge.whyNotCarried() << "\n"
                             << bridge.process().errorOutput();
        if (carried) {
            std::printf(
                "PipeWire: cues heard %.0f ms after %s\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from)
                    .count(),
                what);
        }
    };
    hearsCues("the bridge said it was ready", bridge.readyAt());

    // PipeWire goes and comes back: the consumer is a new program then, as after
    // a log-out, and nobody links anything by hand.
    const std::size_t logFrom = bridge.process().errorOutputSize();
    consumer.reset();
    pipewire.stopPipeWire();
    ASSERT_TRUE(bridge.process().awaitLine("MIDI output lost", 10s, logFrom));
    ASSERT_TRUE(pipewire.startPipeWire()) << pipewire.output();
    const auto back = std::chrono::steady_clock::now();
    consumer = std::make_unique<Consumer>(folder.path(), pipewire, ++runs);
    hearsCues("PipeWire came back (the bridge reopens every second)", back);

    ASSERT_TRUE(bridge.stop());
    ASSERT_TRUE(bridge.start()) << bridge.process().errorOutput();
    hearsCues("the bridge restarted and said it was ready", bridge.readyAt());
    EXPECT_TRUE(bridge.stop());
}

} // namespace
} // namespace varnello::endtoend
