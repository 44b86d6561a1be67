// The real program started where no MIDI system can be opened (no ALSA
// sequencer on this machine, and a JACK server name nobody runs): it keeps
// running and serves OSC cues, refuses MIDI commands with the send error, logs
// the start-up error once with its hint and what libjack said (not at every
// attempt), and serves MIDI soon after a JACK server of that name appears.
// Prints how long that took.

#include "../outputs/JackMIDIReader.h"
#include "../outputs/TestJackServer.h"
#include "Occurrences.h"
#include "RealBridge.h"
#include "support/TemporaryFolder.h"
#include "support/Uuid.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace varnello::endtoend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::JackMIDIReader;
using MIDIEvents = std::vector<std::vector<std::uint8_t>>;

constexpr const char* serverName = "varnello-midi-start-test";
constexpr const char* bridgePort = "Varnello Bridge:Varnello Bridge";

std::string midiCommandJson(const std::string& id, int note) {
    return R"({"type":"command","body":{"id":")" + id +
           R"(","payload":{"type":"midi","bytes":[144,)" + std::to_string(note) + ",100]}}}";
}

// Status and detail of the answer to one command.
std::pair<std::string, std::string> answer(FramedConnection& iPad, const std::string& json,
                                           const std::string& id) {
    if (!iPad.send(json)) {
        return {"unsent", ""};
    }
    const auto reply = iPad.receive();
    if (!reply || (*reply)["body"].value("commandID", "") != id) {
        return {"unanswered", ""};
    }
    const auto& body = (*reply)["body"];
    return {body.value("status", ""), body.value("detail", "")};
}

using testing::occurrences;

TEST(MIDIStartTest, WithoutAnyMIDISystemTheBridgeServesOSCAndTakesUpMIDIWhenJACKAppears) {
    if (std::getenv("VARNELLO_TEST_JACK") == nullptr) {
        GTEST_SKIP() << "needs jackd (scripts/with-test-services.sh)";
    }
    if (std::filesystem::exists("/dev/snd/seq")) {
        GTEST_SKIP() << "this machine has an ALSA sequencer";
    }
    testing::TemporaryFolder folder;
    testing::OscAddressTally osc;
    RealBridge bridge(folder.path(), osc.port());
    // An empty runtime folder: no PipeWire here either, whatever runs on the machine.
    const std::filesystem::path runtime = folder.path() / "runtime";
    std::filesystem::create_directories(runtime);
    const auto port = bridge.start(
        {{"JACK_DEFAULT_SERVER", serverName}, {"XDG_RUNTIME_DIR", runtime.string()}}, {}, "auto");
    ASSERT_TRUE(port) << "the bridge did not start without MIDI\n"
                      << bridge.process().errorOutput();
    auto iPad = connectIPad(*port);
    ASSERT_TRUE(iPad);

    const std::string cueID = Uuid::random().text();
    EXPECT_EQ(answer(*iPad, oscCommandJson(cueID, "/cue/without-midi"), cueID).first, "accepted");
    osc.awaitTotal(1, 5s);
    EXPECT_EQ(osc.counts(), (std::map<std::string, int>{{"/cue/without-midi", 1}}));
    const std::string noteID = Uuid::random().text();
    // --midi=auto tried the sequencer first: its status is the one a send is refused with.
    EXPECT_EQ(answer(*iPad, midiCommandJson(noteID, 60), noteID),
              (std::pair<std::string, std::string>{
                  "rejected", "CoreMIDI could not perform \u2018Send MIDI\u2019 (-2)."}));

    // Two more attempts, a second apart, say nothing new.
    std::this_thread::sleep_for(2500ms);
    const std::string log = bridge.process().errorOutput();
    // A kernel without a sequencer leaves JACK as the way: its hint.
    EXPECT_EQ(occurrences(log, "MIDI: CoreMIDI could not perform \u2018Create MIDI client\u2019 "
                               "(-2).\nNo JACK server answers: start jackd, or run the bridge "
                               "through \u2018pw-jack\u2019 on PipeWire.\n"),
              1U)
        << log;
    // What alsa-lib and libjack say comes once, inside that entry.
    EXPECT_EQ(occurrences(log, "/dev/snd/seq"), 1U) << log;
    EXPECT_LE(occurrences(log, "Cannot connect to server socket"), 1U) << log;

    test::TestJackServer jack(serverName, 256);
    const test::DefaultJackServer jackForThisProcess(serverName);
    ASSERT_TRUE(jack.start());
    const auto answered = Clock::now();
    auto reader = JackMIDIReader::open();
    ASSERT_TRUE(reader);
    // The bridge's next attempt opens its port; the monitor connects the moment it is there.
    bool connected = false;
    while (!connected && Clock::now() - answered < 10s) {
        connected = jack_port_by_name(reader->client(), bridgePort) != nullptr &&
                    reader->connectFrom(bridgePort);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(connected) << bridge.process().errorOutput();
    std::optional<Clock::time_point> played;
    int note = 0;
    while (!played && Clock::now() - answered < 10s) {
        const std::string id = Uuid::random().text();
        if (answer(*iPad, midiCommandJson(id, ++note % 128), id).first == "accepted" &&
            !reader->take(1, 50ms).empty()) {
            played = Clock::now();
        }
    }
    ASSERT_TRUE(played) << "MIDI was not taken up\n" << bridge.process().errorOutput();
    EXPECT_TRUE(bridge.process().awaitLine(
        "MIDI: JACK, port \u2018" + std::string(bridgePort) + "\u2019", 1s))
        << bridge.process().errorOutput();
    std::printf("first cue heard %.0f ms after the JACK server answered\n",
                std::chrono::duration<double, std::milli>(*played - answered).count());

    reader.reset();
    iPad.reset();
    EXPECT_EQ(bridge.terminate(), 0);
    EXPECT_TRUE(jack.stop());
}

} // namespace
} // namespace varnello::endtoend
