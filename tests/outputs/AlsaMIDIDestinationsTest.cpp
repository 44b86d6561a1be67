// Named destinations on a real ALSA sequencer (inside the alsa-vm tool): the
// keeper subscribes the bridge's port to them as they come and go, as the
// bridge's own client is reopened, and never to anything else.

#include "AlsaSequencerReader.h"
#include "KeptSource.h"
#include "MIDITestSequences.h"
#include "outputs/AlsaMIDIPatchbay.h"
#include "support/ManualExecutor.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using test::AlsaSequencerReader;
using test::KeptSource;
using State = MIDIDestinationState;

// The same identifier is passed to every source and patchbay in this file.
constexpr std::uint32_t uniqueID = 0x54564231;
// The sequencer device's "which client is this" request (the kernel's
// asequencer.h, whose types clash with alsa-lib's).
const unsigned long clientIDRequest = _IOR('S', 0x01, int);

// Splits "client:port" text at its first colon. For example, "128:0" gives client 128 and port 0.
// Each part is cut to unsigned char, and std::stoi throws on text that does not start with a
// number.
snd_seq_addr_t parsed(const std::string& address) {
    snd_seq_addr_t result{};
    const auto colon = address.find(':');
    result.client = static_cast<unsigned char>(std::stoi(address.substr(0, colon)));
    result.port = static_cast<unsigned char>(std::stoi(address.substr(colon + 1)));
    return result;
}

// A sequencer client with one input port whose capabilities the test chooses.
class PlainClient {
public:
    // Opens an input-only, non-blocking client. If the open fails, sequencer_ stays null, and if
    // the port cannot be made, port_ stays -1. ready() reports both.
    PlainClient(const std::string& name, unsigned int capability) {
        if (snd_seq_open(&sequencer_, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) == 0) {
            snd_seq_set_client_name(sequencer_, name.c_str());
            port_ = snd_seq_create_simple_port(sequencer_, "in", capability,
                                               SND_SEQ_PORT_TYPE_MIDI_GENERIC);
        }
    }
    // Closes only a client that actually opened. Closing it takes its port off the sequencer.
    ~PlainClient() {
        if (sequencer_ != nullptr) {
            snd_seq_close(sequencer_);
        }
    }
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    // Tests must check this before they call address or setCapability.
    bool ready() const { return sequencer_ != nullptr && port_ >= 0; }
    std::string address() const {
        return std::to_string(snd_seq_client_id(sequencer_)) + ":" + std::to_string(port_);
    }
    // Changes what the port allows, as a program may while it runs.
    void setCapability(unsigned int capability) {
        // Reads the port's current info first, so only the capability changes. The client and port
        // keep their numbers, so no new port appears on the sequencer.
        snd_seq_port_info_t* info = nullptr;
        snd_seq_port_info_alloca(&info);
        snd_seq_get_port_info(sequencer_, port_, info);
        snd_seq_port_info_set_capability(info, capability);
        snd_seq_set_port_info(sequencer_, port_, info);
    }

private:
    snd_seq_t* sequencer_ = nullptr;
    int port_ = -1;
};

// Write alone lets a port take events but refuses subscriptions. The refused tests below build on
// that.
constexpr unsigned int subscribable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

class AlsaMIDIDestinationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the sequencer device node, every test in this fixture is skipped instead of
        // failed.
        if (::access("/dev/snd/seq", F_OK) != 0) {
            GTEST_SKIP() << "no ALSA sequencer here; run inside alsa-vm";
        }
    }

    static bool sends(KeptSource& kept, AlsaSequencerReader& reader) {
        // Delivery is proven end to end: one note-on sent through the bridge must be the one
        // message the reader takes.
        kept.source.send(test::concatenated(test::noteOn()));
        return reader.take(1, 2000) == test::noteOn();
    }
};

TEST_F(AlsaMIDIDestinationsTest, DestinationIsConnectedWhenItAppearsAndEachTimeItReturns) {
    KeptSource kept(MIDIBackendChoice::alsa, uniqueID, {"Test Synth"});
    const auto bridge = parsed(kept.source.endpointAddress());
    EXPECT_EQ(kept.awaitState("Test Synth", State::notPresent), State::notPresent);
    // Present all along, never named: never connected.
    const auto bystander = AlsaSequencerReader::open("Other Synth");
    ASSERT_TRUE(bystander);

    for (int round = 1; round <= 3; ++round) {
        // Taken before the client opens, so the printed time includes how long the keeper takes to
        // learn of the new client.
        const auto appeared = std::chrono::steady_clock::now();
        auto synth = AlsaSequencerReader::open("Test Synth");
        ASSERT_TRUE(synth);
        const auto took =
            testing::millisecondsUntil([&] { return synth->subscribedFrom(bridge); }, appeared, 5s);
        ASSERT_TRUE(took) << "round " << round << ": never connected";
        std::printf("ALSA destination connected %.1f ms after it appeared (round %d)\n", *took,
                    round);
        const auto status = kept.awaitDestination("Test Synth", [](const MIDIDestinationStatus& s) {
            return s.state == State::connected;
        });
        EXPECT_EQ(status.state, State::connected);
        EXPECT_EQ(status.address, synth->address());
        EXPECT_TRUE(sends(kept, *synth)) << "round " << round;

        // Closing the reader's client takes its port away, which the keeper must report as
        // notPresent before the next round reopens it.
        synth.reset();
        EXPECT_EQ(kept.awaitState("Test Synth", State::notPresent), State::notPresent);
    }
    EXPECT_FALSE(bystander->subscribedFrom(bridge)) << "a client nobody named was connected";
    // A client that is present but unnamed still shows in the keeper's offers, marked neither
    // named nor connected.
    const auto offers = kept.keeper.view().offers;
    const auto offered = std::find_if(offers.begin(), offers.end(), [&](const auto& offer) {
        return offer.clientName == "Other Synth";
    });
    ASSERT_NE(offered, offers.end()) << "a present destination is offered";
    EXPECT_EQ(offered->portName, "in");
    EXPECT_FALSE(offered->named);
    EXPECT_FALSE(offered->connected);
}

TEST_F(AlsaMIDIDestinationsTest, NamesFindTheirPortsButNeverTheBridgesOwn) {
    const auto synth = AlsaSequencerReader::open("Test Synth (4711)");
    const auto through = AlsaSequencerReader::open("Numbered");
    ASSERT_TRUE(synth && through);
    struct Case {
        std::string name;
        State expected;
    };
    const Case cases[] = {
        {"Test Synth (4711):in", State::connected},
        {"Test Synth", State::connected}, // the program's number after its name
        {through->address(), State::connected},
        {"Test Synth (4711):out", State::notPresent},
        {"Varnello Bridge", State::notPresent},
        {"Varnello Bridge:Varnello Bridge", State::notPresent},
        {std::string(AlsaMIDIPatchbay::clientName), State::notPresent},
        {"", State::notPresent},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) {
        names.push_back(c.name);
    }
    KeptSource kept(MIDIBackendChoice::alsa, uniqueID, names);
    const auto bridge = parsed(kept.source.endpointAddress());
    // Waits until the keeper has made at least one connection before the other cases are read.
    ASSERT_EQ(kept.awaitState(through->address(), State::connected), State::connected);
    for (const auto& c : cases) {
        EXPECT_EQ(kept.awaitState(c.name, c.expected), c.expected) << c.name;
    }
    EXPECT_TRUE(synth->subscribedFrom(bridge));
    snd_seq_query_subscribe_t* query = nullptr;
    snd_seq_query_subscribe_alloca(&query);
    // Lists who reads from the bridge's port, querying through the synth's client, and steps the
    // index until the query fails.
    snd_seq_query_subscribe_set_root(query, &bridge);
    snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
    snd_seq_query_subscribe_set_index(query, 0);
    int subscribers = 0;
    while (snd_seq_query_port_subscribers(synth->sequencer(), query) >= 0) {
        ++subscribers;
        EXPECT_NE(snd_seq_query_subscribe_get_addr(query)->client, bridge.client)
            << "the port was connected to its own client";
        snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
    }
    // Two subscribers: the synth, which two names share, and the through port. None of them is the
    // bridge's own client.
    EXPECT_EQ(subscribers, 2);
}

TEST_F(AlsaMIDIDestinationsTest, OnlyTheConnectionsItMadeAreRemoved) {
    const auto kept_ = AlsaSequencerReader::open("Kept Synth");
    const auto manual = AlsaSequencerReader::open("Manual Synth");
    ASSERT_TRUE(kept_ && manual);
    KeptSource kept(MIDIBackendChoice::alsa, uniqueID, {});
    const auto bridge = parsed(kept.source.endpointAddress());
    // Connected by a person before the name was given: not the keeper's to remove.
    ASSERT_TRUE(manual->subscribeTo(bridge));
    kept.keeper.setNames({"Kept Synth", "Manual Synth"});
    ASSERT_EQ(kept.awaitState("Kept Synth", State::connected), State::connected);
    ASSERT_EQ(kept.awaitState("Manual Synth", State::connected), State::connected);

    // Clearing the names must drop only the subscription the keeper made.
    kept.keeper.setNames({});
    ASSERT_TRUE(testing::millisecondsUntil([&] { return !kept_->subscribedFrom(bridge); },
                                           std::chrono::steady_clock::now(), 5s))
        << "the keeper's own connection stayed";
    // Gives the keeper time to remove anything it would wrongly remove before the manual
    // connection is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(manual->subscribedFrom(bridge)) << "a connection the keeper did not make went";
    EXPECT_TRUE(kept.keeper.view().destinations.empty());
}

TEST_F(AlsaMIDIDestinationsTest, RefusedDestinationIsTriedAgainOnlyWhenItAppearsAgain) {
    auto picky = std::make_unique<PlainClient>("Picky Synth", SND_SEQ_PORT_CAP_WRITE);
    ASSERT_TRUE(picky->ready());
    KeptSource kept(MIDIBackendChoice::alsa, uniqueID, {"Picky Synth:in"});
    const auto refused = kept.awaitDestination(
        "Picky Synth:in", [](const MIDIDestinationStatus& s) { return s.state == State::refused; });
    ASSERT_EQ(refused.state, State::refused);
    // The port lacks subscription-write, and the sequencer's refusal arrives as the text for
    // EPERM.
    EXPECT_EQ(refused.refusal, "Operation not permitted");

    // It would take the connection now, but has not come back: no new try.
    picky->setCapability(subscribable);
    // Another client appears meanwhile, so the keeper has sequencer activity to react to. It must
    // still not retry the refused port.
    const auto other = AlsaSequencerReader::open("Another Synth");
    std::this_thread::sleep_for(300ms);
    // A zero wait reads the current state at once. It must still be refused.
    EXPECT_EQ(kept.awaitState("Picky Synth:in", State::connected, 0ms), State::refused);

    // A new client under the same name counts as a new appearance, so the keeper tries again and
    // succeeds.
    picky = std::make_unique<PlainClient>("Picky Synth", subscribable);
    ASSERT_TRUE(picky->ready());
    EXPECT_EQ(kept.awaitState("Picky Synth:in", State::connected), State::connected);
    EXPECT_EQ(kept.keeper.view().destinations.at(0).address, picky->address());
}

TEST_F(AlsaMIDIDestinationsTest, RefusedDestinationBackAtTheSameAddressBeforeTheLookIsTriedAgain) {
    // The keeper runs on the test's thread here, so that the destination can go
    // and come back between two of its looks.
    VirtualMIDISource source(makeMIDISystem(MIDIBackendChoice::alsa), uniqueID);
    ManualExecutor context;
    MIDIDestinationKeeper keeper(makeMIDIPatchbay, context);
    auto picky = std::make_unique<PlainClient>("Picky Synth", SND_SEQ_PORT_CAP_WRITE);
    ASSERT_TRUE(picky->ready());
    keeper.setNames({"Picky Synth:in"});
    keeper.sourceOpened("alsa", source.endpointAddress());
    // The keeper's work runs only inside runDue. Thirty passes 10 ms apart give it about 300 ms to
    // settle.
    const auto settle = [&] {
        for (int i = 0; i < 30; ++i) {
            std::this_thread::sleep_for(10ms);
            context.runDue();
        }
    };
    settle();
    ASSERT_EQ(keeper.view().destinations.at(0).state, State::refused);
    const std::string address = picky->address();

    // Closed and reopened with no runDue in between, so no look of the keeper runs while the
    // destination is gone.
    picky.reset();
    picky = std::make_unique<PlainClient>("Picky Synth", subscribable);
    // Only a reused address tests the case meant here: the old and new clients look the same by
    // address alone.
    ASSERT_EQ(picky->address(), address) << "the sequencer gave the new client another number";
    settle();
    EXPECT_EQ(keeper.view().destinations.at(0).state, State::connected)
        << "its going and coming were missed";
}

TEST_F(AlsaMIDIDestinationsTest, ReopenedBridgeClientIsConnectedAgain) {
    auto synth = AlsaSequencerReader::open("Test Synth");
    ASSERT_TRUE(synth);
    ManualExecutor queue;
    KeptSource kept(MIDIBackendChoice::alsa, uniqueID, {"Test Synth"});
    ASSERT_EQ(kept.awaitState("Test Synth", State::connected), State::connected);
    ASSERT_TRUE(sends(kept, *synth));
    const std::string before = kept.source.endpointAddress();

    // The source's client breaks under it (its descriptor takes no writes any
    // more) and is reopened on the test's thread, which tells the keeper.
    kept.source.reopenOn(queue, queue, [&](const MIDIOutputStatus& status) {
        if (status.state == MIDIConnectionState::connected) {
            kept.keeper.sourceOpened("alsa", kept.source.endpointAddress());
        } else {
            kept.keeper.sourceLost();
        }
    });
    queue.runDue();
    const int bridgeClient = parsed(before).client;
    int sequencerDescriptor = -1;
    // Looks through descriptors from 3 up for one that links to the sequencer device and whose
    // client id, asked by ioctl, is the bridge's client.
    for (int fd = 3; fd < 1024 && sequencerDescriptor < 0; ++fd) {
        char target[64] = {};
        const auto link = "/proc/self/fd/" + std::to_string(fd);
        int client = -1;
        // readlink does not add a terminator, so the buffer starts zeroed and is passed one byte
        // short.
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target) == "/dev/snd/seq" && ::ioctl(fd, clientIDRequest, &client) == 0 &&
            client == bridgeClient) {
            sequencerDescriptor = fd;
        }
    }
    ASSERT_GE(sequencerDescriptor, 0);
    const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 puts a read-only /dev/null in place of the bridge's sequencer descriptor, so its next
    // write fails while the number stays taken.
    ASSERT_EQ(::dup2(readOnly, sequencerDescriptor), sequencerDescriptor);
    ::close(readOnly);
    EXPECT_ANY_THROW(kept.source.send(test::concatenated(test::noteOn())));
    ASSERT_EQ(kept.source.state(), MIDIConnectionState::lost);

    // Advancing by the reopen interval makes the queued reopen due, and it runs here.
    queue.advance(VirtualMIDISource::reopenInterval);
    ASSERT_EQ(kept.source.state(), MIDIConnectionState::connected);
    // Often at the same number: the sequencer hands out the lowest free one.
    const std::string after = kept.source.endpointAddress();
    // The reopened client may have a different number, so the subscription is checked from the new
    // address.
    const auto took = testing::millisecondsUntil(
        [&] { return synth->subscribedFrom(parsed(after)); }, std::chrono::steady_clock::now(), 5s);
    ASSERT_TRUE(took) << "not connected again";
    std::printf("ALSA destination connected %.1f ms after the bridge's client was reopened\n",
                *took);
    EXPECT_TRUE(sends(kept, *synth));
    // Stops any further reopen attempts before kept goes out of scope.
    kept.source.stopReopening();
}

} // namespace
} // namespace varnello
