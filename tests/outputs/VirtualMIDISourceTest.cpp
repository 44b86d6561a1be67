/*
 * Exercises VirtualMIDISource against a FakeMIDISystem whose shared FakeMIDIState records calls,
 * published properties, live clients and endpoints, and emitted packets, and whose status fields
 * make chosen steps fail. Each test sets those statuses, builds a source, then compares the
 * recorded effects and the source's status with what is expected. Together they fix the creation
 * order: client, then source, then three properties on the source. They also show that creation
 * failures are kept in status() rather than thrown, how sends are validated, stamped and
 * confirmed, and that destruction disposes the endpoint before the client.
 */
#include "outputs/VirtualMIDISource.h"

#include "FakeMIDISystem.h"
#include "MIDITestSequences.h"
#include "outputs/VirtualMIDISourceError.h"
#include "protocol/TessaroBridgeWireError.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>

namespace varnello {
namespace {

using test::FakeMIDIState;
using test::FakeMIDISystem;

// Each call to system() makes a new fake system over the one shared state, so a test can build
// several sources in turn and still read every effect from one place.
class VirtualMIDISourceTest : public ::testing::Test {
protected:
    std::unique_ptr<FakeMIDISystem> system() { return std::make_unique<FakeMIDISystem>(state); }

    // Tests set its status fields before constructing a source and read its records afterwards.
    std::shared_ptr<FakeMIDIState> state = std::make_shared<FakeMIDIState>();
};

TEST_F(VirtualMIDISourceTest, PublishesNamedSourceWithItsPropertiesInOrder) {
    // The expectations below assume the fake numbers the client 100 and its source endpoint 101.
    const VirtualMIDISource source(system(), 0x54564231);

    EXPECT_EQ(source.client(), 100U);
    EXPECT_EQ(source.endpoint(), 101U);
    // Properties are set on the endpoint (101), not on the client, and only once the source
    // exists.
    const std::vector<std::string> expected = {
        "createClient Varnello Bridge",
        "createSource 100 Varnello Bridge",
        "set manufacturer 101",
        "set model 101",
        "set uniqueID 101",
    };
    EXPECT_EQ(state->calls, expected);
    EXPECT_EQ(state->properties["manufacturer"], "QV");
    EXPECT_EQ(state->properties["model"], "Varnello Bridge");
}

TEST_F(VirtualMIDISourceTest, UniqueIDKeepsTheBitPatternOfTheUnsignedValue) {
    const struct {
        std::uint32_t uniqueID;
        const char* property;
    } cases[] = {
        {0x54564231, "1414939185"}, // "TVB1"
        {0xDEADBEEF, "-559038737"}, {0xFFFFFFFF, "-1"}, {0x80000000, "-2147483648"}, {1, "1"},
    };
    // The unsigned ID is published as the signed 32-bit value with the same bits: 0xFFFFFFFF
    // becomes -1 and 0x80000000 becomes -2147483648, while values below 0x80000000 keep their
    // decimal form.
    for (const auto& c : cases) {
        // Cleared so that a case cannot pass on the value the previous source stored.
        state->properties.clear();
        const VirtualMIDISource source(system(), c.uniqueID);
        EXPECT_EQ(state->properties["uniqueID"], c.property) << c.uniqueID;
    }
}

TEST_F(VirtualMIDISourceTest, RefusedPropertiesLeaveTheSourcePublished) {
    // Every property set returns -50, yet the source stays published and sends still emit, so
    // property failures are not treated as creation failures.
    state->propertyStatus = -50;
    VirtualMIDISource source(system(), 7);

    EXPECT_EQ(state->liveEndpoints.size(), 1U);
    source.send(std::vector<std::uint8_t>{0x90, 0x3C, 0x64});
    EXPECT_EQ(state->packets.size(), 1U);
}

// Creation no longer throws: a bridge without MIDI still serves OSC, and its
// source keeps the failure to show and to refuse sends with.
TEST_F(VirtualMIDISourceTest, ClientFailureIsReportedWithItsStatusAndRefusesSends) {
    // A failing client stops construction before any source is made; the hint set on the fake
    // reaches the status unchanged.
    state->createClientStatus = -2;
    state->hint = MIDIHint::sequencerModuleNotLoaded;
    VirtualMIDISource source(system(), 7);

    EXPECT_EQ(source.state(), MIDIConnectionState::notOpened);
    ASSERT_TRUE(source.status().failure);
    EXPECT_EQ(*source.status().failure, VirtualMIDISourceError::coreMIDI("Create MIDI client", -2));
    EXPECT_STREQ(source.status().failure->what(),
                 "CoreMIDI could not perform \u2018Create MIDI client\u2019 (-2).");
    EXPECT_EQ(source.status().hint, MIDIHint::sequencerModuleNotLoaded);
    // Only the client attempt is recorded: no source creation or disposal follows a client that
    // was never made.
    EXPECT_EQ(state->calls, std::vector<std::string>{"createClient Varnello Bridge"});
    EXPECT_TRUE(state->liveClients.empty());
    EXPECT_EQ(source.client(), 0U);

    // The refusal is reported under the 'Send MIDI' operation but carries the creation status -2,
    // and nothing reaches the packet list.
    try {
        source.send(std::vector<std::uint8_t>{0x90, 0x3C, 0x64});
        FAIL() << "send succeeded";
    } catch (const VirtualMIDISourceError& error) {
        EXPECT_EQ(error.message(), "CoreMIDI could not perform \u2018Send MIDI\u2019 (-2).");
    }
    EXPECT_TRUE(state->packets.empty());
}

TEST_F(VirtualMIDISourceTest, SourceFailureDisposesTheClient) {
    // Source creation fails after the client was made, so the client must be disposed for nothing
    // to stay live.
    state->createSourceStatus = -10844;
    const VirtualMIDISource source(system(), 7);
    ASSERT_TRUE(source.status().failure);
    EXPECT_EQ(source.status().failure->message(),
              "CoreMIDI could not perform \u2018Create virtual MIDI source\u2019 (-10844).");
    EXPECT_TRUE(state->liveClients.empty());
    EXPECT_TRUE(state->liveEndpoints.empty());
    EXPECT_EQ(state->calls.back(), "disposeClient 100");
}

TEST_F(VirtualMIDISourceTest, PublishedSourceSaysWhereItIs) {
    // The fake's name and its endpoint description appear in the status; the optional fields are
    // empty when publishing succeeded.
    state->name = "alsa";
    const VirtualMIDISource source(system(), 7);
    EXPECT_EQ(source.status(),
              (MIDIOutputStatus{MIDIConnectionState::connected, "alsa", "fake endpoint 101",
                                std::nullopt, std::nullopt, ""}));
}

TEST_F(VirtualMIDISourceTest, SequenceCountsAsSentOnlyOnceTheSystemTookIt) {
    // With ticketed set, the fake holds a posted packet until confirmed: post returns a nonzero
    // ticket without delivering, and confirm completes the delivery.
    state->ticketed = true;
    VirtualMIDISource source(system(), 7);
    const std::vector<std::uint8_t> noteOn = {0x90, 0x3C, 0x64};

    const VirtualMIDISource::Delivery delivery = source.post(noteOn);
    EXPECT_NE(delivery.ticket, 0U);
    EXPECT_TRUE(state->packets.empty()) << "taken before anyone waited";
    source.confirm(delivery);
    ASSERT_EQ(state->packets.size(), 1U);

    // Not taken within the system's bound: refused with its status, and dropped.
    state->takenStatus = -3007;
    // With takenStatus -3007 the system never takes the packet, so send throws with that status,
    // the count stays at one, nothing is left waiting, and the source remains connected.
    try {
        source.send(noteOn);
        FAIL() << "send succeeded";
    } catch (const VirtualMIDISourceError& error) {
        EXPECT_EQ(error.message(), "CoreMIDI could not perform \u2018Send MIDI\u2019 (-3007).");
    }
    EXPECT_EQ(state->packets.size(), 1U);
    EXPECT_TRUE(state->waiting.empty());
    EXPECT_EQ(source.state(), MIDIConnectionState::connected) << "one late cycle is no loss";
}

TEST_F(VirtualMIDISourceTest, EachSequenceIsOnePacketStampedWithTheHostTime) {
    VirtualMIDISource source(system(), 7);
    const std::vector<std::vector<std::uint8_t>> sequences = {
        test::concatenated(test::noteOn()),
        test::concatenated(test::programChangeThenControlChange()),
        test::concatenated(test::longestSequence()),
    };
    // The longest valid sequence is 256 bytes; each sequence goes out whole as one packet on
    // endpoint 101, stamped with the host time at send, here 1000, 1001 and 1002.
    ASSERT_EQ(sequences[2].size(), 256U);

    std::vector<FakeMIDIState::Packet> expected;
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        state->hostTime = 1000 + i;
        source.send(sequences[i]);
        expected.push_back({101, 1000 + i, sequences[i]});
    }
    EXPECT_EQ(state->packets, expected);
}

TEST_F(VirtualMIDISourceTest, EmissionFailureIsReportedAndTheSourceStaysUsable) {
    VirtualMIDISource source(system(), 7);
    const std::vector<std::uint8_t> noteOn = {0x90, 0x3C, 0x64};

    // An emit status of -50 fails only this send; once it is back to 0 the same bytes go through,
    // so emission failures leave the source usable.
    state->emitStatus = -50;
    try {
        source.send(noteOn);
        FAIL() << "send succeeded";
    } catch (const VirtualMIDISourceError& error) {
        EXPECT_EQ(error.message(), "CoreMIDI could not perform \u2018Send MIDI\u2019 (-50).");
        EXPECT_EQ(error.operation(), "Send MIDI");
        EXPECT_EQ(error.status(), -50);
    }

    state->emitStatus = 0;
    source.send(noteOn);
    ASSERT_EQ(state->packets.size(), 1U);
    EXPECT_EQ(state->packets[0].bytes, noteOn);
}

TEST_F(VirtualMIDISourceTest, InvalidSequencesNeverReachTheMIDISystem) {
    VirtualMIDISource source(system(), 7);
    const std::vector<std::vector<std::uint8_t>> invalid = {
        {},
        {0x3C, 0x64},       // no status byte
        {0x90, 0x3C},       // note-on cut short
        {0xC0, 0x05, 0x06}, // data byte after a whole message
        {0xF8},             // system real-time
        {0x90, 0x3C, 0x80}, // data byte with the high bit set
    };
    std::vector<std::uint8_t> tooLong = test::concatenated(test::longestSequence());
    // Appending a whole two-byte program change to the 256-byte longest sequence gives 258 bytes,
    // which is refused for its length alone.
    tooLong.insert(tooLong.end(), {0xC0, 0x01});

    for (const auto& bytes : invalid) {
        // Validation throws TessaroBridgeWireError rather than VirtualMIDISourceError; the size
        // streamed on failure tells the cases apart.
        EXPECT_THROW(source.send(bytes), TessaroBridgeWireError) << bytes.size();
    }
    EXPECT_THROW(source.send(tooLong), TessaroBridgeWireError);
    EXPECT_TRUE(state->packets.empty());
    // No emit call is recorded at all, so invalid bytes are refused before the system is called,
    // not by a failed emission.
    EXPECT_EQ(std::count(state->calls.begin(), state->calls.end(), "emit 101"), 0);
}

TEST_F(VirtualMIDISourceTest, DestructionDisposesTheSourceThenTheClient) {
    {
        const VirtualMIDISource source(system(), 7);
        // Construction's calls are cleared so that only the disposal calls are compared.
        state->calls.clear();
    }
    const std::vector<std::string> expected = {"disposeEndpoint 101", "disposeClient 100"};
    EXPECT_EQ(state->calls, expected);
    EXPECT_TRUE(state->liveClients.empty());
    EXPECT_TRUE(state->liveEndpoints.empty());
}

} // namespace
} // namespace varnello
