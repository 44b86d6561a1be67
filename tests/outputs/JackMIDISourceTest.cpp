#include "FakeMIDIPlatformProbe.h"
#include "JackMIDIReader.h"
#include "MIDITestSequences.h"
#include "TestJackServer.h"
#include "outputs/JackMIDIClient.h"
#include "outputs/JackMIDISystem.h"
#include "outputs/MIDIBackendChoice.h"
#include "outputs/VirtualMIDISource.h"
#include "outputs/VirtualMIDISourceError.h"
#include "support/BoundedCommand.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/metadata.h>
#include <regex>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using test::JackMIDIReader;
using test::MIDIMessage;

const MIDIMessage sentinel = {0x8F, 0x00, 0x00};
constexpr std::uint32_t uniqueIDForServerLossTest = 0x4C4F5353;

class JackMIDISourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        reader = JackMIDIReader::open();
        if (!reader) {
            if (std::getenv("VARNELLO_TEST_JACK") != nullptr) {
                FAIL() << "VARNELLO_TEST_JACK is set, but no JACK server answers";
            }
            GTEST_SKIP() << "no JACK server answers";
        }
    }

    // A value no other program on the server uses, so the port is found even
    // when another "Varnello Bridge" client runs beside this test.
    static std::uint32_t uniqueIDForThisProcess() {
        return 0x56420000U | (static_cast<std::uint32_t>(getpid()) & 0xFFFFU);
    }

    std::optional<std::string> property(const std::string& portName, const char* key,
                                        std::string* type = nullptr) const {
        jack_port_t* port = jack_port_by_name(reader->client(), portName.c_str());
        if (port == nullptr) {
            return std::nullopt;
        }
        char* value = nullptr;
        char* valueType = nullptr;
        if (jack_get_property(jack_port_uuid(port), key, &value, &valueType) != 0) {
            return std::nullopt;
        }
        std::string text = value;
        if (type != nullptr) {
            *type = valueType != nullptr ? valueType : "";
        }
        jack_free(value);
        if (valueType != nullptr) {
            jack_free(valueType);
        }
        return text;
    }

    // The MIDI output port named "Varnello Bridge" that carries this unique ID.
    std::optional<std::string> bridgePort(std::uint32_t uniqueID) const {
        const char** ports = jack_get_ports(reader->client(), "Varnello Bridge$",
                                            JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
        std::optional<std::string> found;
        for (const char** name = ports; name != nullptr && *name != nullptr; ++name) {
            if (property(*name, JackMIDISystem::uniqueIDKey) ==
                std::to_string(static_cast<std::int32_t>(uniqueID))) {
                found = *name;
            }
        }
        jack_free(ports);
        return found;
    }

    // Connects the reader and waits until a message has made the whole way.
    void connectAndWaitForDelivery(VirtualMIDISource& source, const std::string& port) {
        ASSERT_TRUE(reader->connectFrom(port));
        for (int attempt = 0; attempt < 50; ++attempt) {
            source.send(sentinel);
            if (!reader->take(1, 100ms).empty()) {
                return;
            }
        }
        FAIL() << "nothing arrived through " << port;
    }

    // The events after the sentinels of the connection check.
    // Stops early when nothing has come for a second: on a loaded machine a
    // cycle may come late, but not that late.
    std::vector<MIDIMessage> takeAfterSentinels(std::size_t count) {
        std::vector<MIDIMessage> events = reader->take(count, 10s, 1s);
        while (!events.empty() && events.front() == sentinel) {
            events.erase(events.begin());
            const auto more = reader->take(1, 50ms);
            events.insert(events.end(), more.begin(), more.end());
        }
        return events;
    }

    std::unique_ptr<JackMIDIReader> reader;
};

TEST_F(JackMIDISourceTest, SequencesArriveAsTheirChannelMessagesInOrder) {
    const std::uint32_t uniqueID = uniqueIDForThisProcess();
    VirtualMIDISource source(makeMIDISystem(MIDIBackendChoice::jack), uniqueID);
    const auto port = bridgePort(uniqueID);
    ASSERT_TRUE(port) << "no port carries the unique ID";
    // A second bridge on the same server gets JACK's numbered variant of the client name.
    EXPECT_TRUE(std::regex_match(*port, std::regex("Varnello Bridge(-[0-9]+)?:Varnello Bridge")))
        << *port;
    connectAndWaitForDelivery(source, *port);

    std::vector<MIDIMessage> expected;
    for (const auto& sequence :
         {test::noteOn(), test::programChangeThenControlChange(), test::longestSequence()}) {
        source.send(test::concatenated(sequence));
        expected.insert(expected.end(), sequence.begin(), sequence.end());
    }
    EXPECT_EQ(takeAfterSentinels(expected.size()), expected);
}

TEST_F(JackMIDISourceTest, BurstLargerThanOneCycleArrivesWholeAndInOrder) {
    const std::uint32_t uniqueID = uniqueIDForThisProcess();
    VirtualMIDISource source(makeMIDISystem(MIDIBackendChoice::jack), uniqueID);
    const auto port = bridgePort(uniqueID);
    ASSERT_TRUE(port);
    connectAndWaitForDelivery(source, *port);
    const std::size_t portBufferBytes =
        jack_port_type_get_buffer_size(reader->client(), JACK_DEFAULT_MIDI_TYPE);

    // A cycle the server loses (an xrun on a loaded machine) loses its MIDI for
    // every JACK program; only a burst that met none can tell what the bridge did.
    // A server without real-time scheduling on a busy machine loses many.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int xrunsBefore = reader->xruns();
        // 60 longest sequences: 5160 events, more than one cycle's port buffer
        // holds, handed over before the first is confirmed.
        std::vector<MIDIMessage> expected;
        std::vector<VirtualMIDISource::Delivery> deliveries;
        for (int round = 0; round < 60; ++round) {
            auto messages = test::longestSequence();
            messages[0][1] = static_cast<std::uint8_t>(round & 0x7F); // tells rounds apart
            deliveries.push_back(source.post(test::concatenated(messages)));
            expected.insert(expected.end(), messages.begin(), messages.end());
        }
        int refused = 0;
        for (const auto& delivery : deliveries) {
            try {
                source.confirm(delivery);
            } catch (const VirtualMIDISourceError&) {
                ++refused;
            }
        }
        // Every event takes its time and size besides its bytes.
        ASSERT_GT(expected.size() * 8, portBufferBytes) << "the burst fits one cycle";
        const auto events = takeAfterSentinels(expected.size());
        // A server that ran no cycle within the bound refuses: the same as a lost cycle here.
        if (reader->xruns() != xrunsBefore || refused > 0) {
            reader->take(SIZE_MAX, 200ms);
            continue;
        }
        const auto firstDifference =
            std::mismatch(events.begin(), events.end(), expected.begin(), expected.end());
        EXPECT_EQ(events.size(), expected.size());
        EXPECT_EQ(firstDifference.first, events.end())
            << "first difference at event " << (firstDifference.first - events.begin());
        return;
    }
    GTEST_SKIP() << "the JACK server lost or delayed cycles during every attempt";
}

TEST_F(JackMIDISourceTest, PropertiesBecomePortMetadata) {
    const std::uint32_t uniqueID = 0xDEAD0000U | (uniqueIDForThisProcess() & 0xFFFFU);
    const VirtualMIDISource source(makeMIDISystem(MIDIBackendChoice::jack), uniqueID);
    const auto port = bridgePort(uniqueID);
    ASSERT_TRUE(port);

    EXPECT_EQ(property(*port, JackMIDISystem::manufacturerKey), "QV");
    EXPECT_EQ(property(*port, JackMIDISystem::modelKey), "Varnello Bridge");
    std::string type;
    EXPECT_EQ(property(*port, JackMIDISystem::uniqueIDKey, &type),
              std::to_string(static_cast<std::int32_t>(uniqueID)));
    EXPECT_EQ(type, "http://www.w3.org/2001/XMLSchema#int");
}

TEST_F(JackMIDISourceTest, DestructionRemovesThePort) {
    const std::uint32_t uniqueID = uniqueIDForThisProcess();
    auto source =
        std::make_unique<VirtualMIDISource>(makeMIDISystem(MIDIBackendChoice::jack), uniqueID);
    const auto port = bridgePort(uniqueID);
    ASSERT_TRUE(port);

    source.reset();
    EXPECT_EQ(jack_port_by_name(reader->client(), port->c_str()), nullptr);
}

TEST_F(JackMIDISourceTest, AutomaticChoiceTakesJackWhenTheSequencerCannotOpen) {
    const int sequencer = ::open("/dev/snd/seq", O_WRONLY | O_CLOEXEC);
    if (sequencer >= 0) {
        ::close(sequencer);
        GTEST_SKIP() << "an ALSA sequencer is present here";
    }
    const std::uint32_t uniqueID = uniqueIDForThisProcess();
    const VirtualMIDISource source(makeMIDISystem(MIDIBackendChoice::automatic), uniqueID);
    EXPECT_TRUE(bridgePort(uniqueID));
}

TEST(JackMIDISourceServerLossTest, SendsFailOnceTheServerIsGone) {
    test::TestJackServer jackServer("varnello-server-loss-test", 256);
    const test::DefaultJackServer server(jackServer.name());
    if (!jackServer.start()) {
        if (std::getenv("VARNELLO_TEST_JACK") != nullptr) {
            FAIL() << "jackd could not be started";
        }
        GTEST_SKIP() << "no jackd here";
    }

    auto source = std::make_unique<VirtualMIDISource>(makeMIDISystem(MIDIBackendChoice::jack),
                                                      uniqueIDForServerLossTest);
    const std::vector<std::uint8_t> noteOn = test::concatenated(test::noteOn());
    const bool connected = source->state() == MIDIConnectionState::connected;
    if (connected) {
        source->send(noteOn);
    }
    jackServer.stop();
    ASSERT_TRUE(connected) << "the test's own jackd did not take the client";

    std::optional<std::string> failure;
    for (int attempt = 0; attempt < 500 && !failure; ++attempt) {
        try {
            source->send(noteOn);
            std::this_thread::sleep_for(10ms);
        } catch (const VirtualMIDISourceError& error) {
            failure = error.message();
        }
    }
    EXPECT_EQ(failure, "CoreMIDI could not perform \u2018Send MIDI\u2019 (-3004).");
    // Destruction after the loss must neither hang nor touch the dead server.
    source.reset();
}

TEST(JackMIDISourceWithoutServerTest, CreationFailsWithJacksStatusAndAHintFromWhatIsFound) {
    using JackLibrary = MIDIPlatformProbe::JackLibrary;
    // A server name nobody runs: the same answer as on a machine without JACK.
    const test::DefaultJackServer server("varnello-absent-" + std::to_string(getpid()));
    const struct {
        JackLibrary library;
        bool pipeWire;
        bool jackd;
        std::optional<MIDIHint> hint;
    } cases[] = {
        {JackLibrary::jackd, false, true, MIDIHint::jackServerNotRunning},
        {JackLibrary::jackd, true, true, MIDIHint::pipeWireNeedsItsJackLibrary},
        {JackLibrary::jackd, false, false, MIDIHint::noJackServerInstalled},
        {JackLibrary::pipeWire, false, false, MIDIHint::pipeWireNotRunning},
    };
    for (const auto& c : cases) {
        auto probe = std::make_shared<test::FakeMIDIPlatformProbe>();
        probe->library = c.library;
        probe->pipeWire = c.pipeWire;
        probe->jackd = c.jackd;
        const VirtualMIDISource source(std::make_unique<JackMIDISystem>(probe), 1);
        EXPECT_EQ(source.state(), MIDIConnectionState::notOpened);
        ASSERT_TRUE(source.status().failure);
        // JackFailure | JackServerFailed, negated.
        EXPECT_EQ(source.status().failure->message(),
                  "CoreMIDI could not perform \u2018Create MIDI client\u2019 (-17).");
        EXPECT_EQ(source.status().systemName, "jack");
        EXPECT_EQ(source.status().hint, c.hint);
        // libjack's complaints are kept for the log instead of going to standard error.
        EXPECT_NE(source.status().libraryMessages, "");
    }
}

// A server that runs no cycle (frozen with SIGSTOP, as a busy or stuck one):
// each send is refused within the delivery bound, and nothing refused plays
// when the server goes on, while what is sent after that plays.
TEST(JackMIDISourceFrozenServerTest, RefusedSendsNeverPlayLate) {
    test::TestJackServer jackServer("varnello-frozen-test", 256);
    const test::DefaultJackServer server(jackServer.name());
    if (!jackServer.start()) {
        if (std::getenv("VARNELLO_TEST_JACK") != nullptr) {
            FAIL() << "jackd could not be started";
        }
        GTEST_SKIP() << "no jackd here";
    }
    auto reader = JackMIDIReader::open();
    ASSERT_TRUE(reader);
    VirtualMIDISource source(makeMIDISystem(MIDIBackendChoice::jack), uniqueIDForServerLossTest);
    ASSERT_EQ(source.state(), MIDIConnectionState::connected);
    ASSERT_TRUE(reader->connectFrom("Varnello Bridge:Varnello Bridge"));
    // The connection takes effect at a cycle: probe until a note arrives.
    bool heard = false;
    for (int attempt = 0; attempt < 50 && !heard; ++attempt) {
        source.send(sentinel);
        heard = !reader->take(1, 100ms).empty();
    }
    ASSERT_TRUE(heard);
    reader->take(SIZE_MAX, 200ms, 200ms);

    jackServer.freeze();
    // A cycle already under way when the server froze may still take the first.
    std::vector<MIDIMessage> accepted;
    std::vector<double> refusals;
    for (std::uint8_t note = 70; note < 74; ++note) {
        const auto start = std::chrono::steady_clock::now();
        try {
            source.send(std::vector<std::uint8_t>{0x90, note, 100});
            accepted.push_back({0x90, note, 100});
        } catch (const VirtualMIDISourceError& error) {
            EXPECT_EQ(error.message(), "CoreMIDI could not perform \u2018Send MIDI\u2019 (-3007).");
            refusals.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
    }
    EXPECT_GE(refusals.size(), 3U) << "a frozen server took them";
    // One nobody waits for while the server is frozen: the server's own cycles,
    // once they run again, find it too old and drop it.
    const VirtualMIDISource::Delivery unwaited =
        source.post(std::vector<std::uint8_t>{0x90, 80, 100});
    std::this_thread::sleep_for(JackMIDIClient::longestBound + 50ms);
    jackServer.thaw();
    std::this_thread::sleep_for(200ms);
    EXPECT_THROW(source.confirm(unwaited), VirtualMIDISourceError);
    source.send(std::vector<std::uint8_t>{0x90, 61, 100});
    accepted.push_back({0x90, 61, 100});
    EXPECT_EQ(reader->take(SIZE_MAX, 2s, 500ms), accepted)
        << "a refused note played after the server went on";
    for (const double milliseconds : refusals) {
        // The bound, for jackd's 5.3 ms period, is its shortest.
        std::printf("refused by a frozen server after %.1f ms (bound %lld ms)\n", milliseconds,
                    static_cast<long long>(JackMIDIClient::shortestBound.count()));
        EXPECT_LT(milliseconds, 1000.0) << "the wait for a cycle has no end";
    }
    reader.reset();
    EXPECT_TRUE(jackServer.stop());
}

} // namespace
} // namespace varnello
