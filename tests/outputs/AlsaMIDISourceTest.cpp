/*
 * Runs VirtualMIDISource on the ALSA backend against a real sequencer and watches it from a second
 * client. That client is an AlsaSequencerReader, which finds the bridge port by its client and
 * port names, subscribes to it and decodes what arrives. The fixture skips unless /dev/snd/seq
 * exists, and it opens the reader in SetUp, before any source. The one plain test runs only where
 * the device is absent. Two helpers read /proc/self/fd, to tell which descriptors a source opened
 * and whether a failed one left any open.
 */
#include "AlsaSequencerReader.h"
#include "MIDITestSequences.h"
#include "outputs/MIDIBackendChoice.h"
#include "outputs/VirtualMIDISource.h"
#include "outputs/VirtualMIDISourceError.h"
#include "support/BoundedCommand.h"
#include "support/ManualExecutor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>

// One binary for both sides of the ALSA backend: with a sequencer (inside the
// alsa-vm tool, or on a desktop) it checks what arrives; without one it checks
// the failure.

namespace varnello {
namespace {

using test::AlsaSequencerReader;
using test::MIDIMessage;

constexpr std::uint32_t uniqueID = 0x54564231;

bool sequencerPresent() {
    return ::access("/dev/snd/seq", F_OK) == 0;
}

class AlsaMIDISourceTest : public ::testing::Test {
protected:
    // The reader opens before each test's source, so its descriptor is never mistaken for the
    // source's.
    void SetUp() override {
        if (!sequencerPresent()) {
            GTEST_SKIP() << "no ALSA sequencer here; run inside alsa-vm";
        }
        reader = AlsaSequencerReader::open();
        ASSERT_TRUE(reader) << "the sequencer is present but does not open";
    }

    std::vector<AlsaSequencerReader::Port> bridgePorts() const {
        // One match means exactly one such port among all clients: a client left by an earlier
        // source would make two, and a removed one none.
        return reader->findPorts("Varnello Bridge", "Varnello Bridge");
    }

    std::unique_ptr<AlsaSequencerReader> reader;
};

TEST_F(AlsaMIDISourceTest, SequencesArriveAsEventsInOrder) {
    VirtualMIDISource source(makeMIDISystem(MIDIBackendChoice::alsa), uniqueID);
    const auto ports = bridgePorts();
    ASSERT_EQ(ports.size(), 1U) << "one client and port named \"Varnello Bridge\"";
    // The read and subscribable-read bits are what let another client subscribe to the bridge;
    // other bits may also be set.
    const unsigned int readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    const unsigned int type = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;
    EXPECT_EQ(ports[0].capability & readable, readable);
    EXPECT_EQ(ports[0].type & type, type);
    ASSERT_TRUE(reader->subscribeTo(ports[0].address));

    std::vector<MIDIMessage> expected;
    for (const auto& sequence :
         {test::noteOn(), test::programChangeThenControlChange(), test::longestSequence()}) {
        // Each sequence goes out as one buffer, yet the reader must get one event per message, in
        // the order they were sent.
        source.send(test::concatenated(sequence));
        expected.insert(expected.end(), sequence.begin(), sequence.end());
    }
    EXPECT_EQ(reader->take(expected.size(), 5000), expected);
    // A short second wait that finds nothing shows that no message was split or repeated.
    EXPECT_TRUE(reader->take(1, 100).empty()) << "more events than messages";
}

TEST_F(AlsaMIDISourceTest, AnotherProgramListsThePortAsReadable) {
    const VirtualMIDISource source(makeMIDISystem(MIDIBackendChoice::alsa), uniqueID);
    // What the log says: the client number the listing shows.
    const std::regex described(
        "ALSA sequencer, client ([0-9]+) \u2018Varnello Bridge\u2019, port 0");
    std::smatch number;
    // The captured group is the client number the source reports; it must match the client that
    // aconnect lists.
    ASSERT_TRUE(std::regex_match(source.status().description, number, described))
        << source.status().description;

    // Bounded, so a hung aconnect fails the test instead of stalling it.
    const auto listing = testing::runBounded({"aconnect", "-i"}, std::chrono::seconds(20));
    const std::string& text = listing.output;
    ASSERT_EQ(listing.status, 0) << text;
    // "client 128: 'Varnello Bridge' [type=user,...]" then "    0 'Varnello Bridge  '".
    const std::regex client("client " + number[1].str() + R"(: 'Varnello Bridge' \[type=user)");
    // An indented port number and the name, padded with any number of spaces.
    const std::regex port(R"(\n +[0-9]+ 'Varnello Bridge *')");
    EXPECT_TRUE(std::regex_search(text, client)) << text;
    EXPECT_TRUE(std::regex_search(text, port)) << text;
}

TEST_F(AlsaMIDISourceTest, AutomaticChoiceTakesTheSequencer) {
    VirtualMIDISource source(makeMIDISystem(MIDIBackendChoice::automatic), uniqueID);
    const auto ports = bridgePorts();
    ASSERT_EQ(ports.size(), 1U);
    ASSERT_TRUE(reader->subscribeTo(ports[0].address));
    source.send(test::concatenated(test::noteOn()));
    EXPECT_EQ(reader->take(1, 5000), test::noteOn());
}

TEST_F(AlsaMIDISourceTest, DestructionLeavesNoClient) {
    auto source =
        std::make_unique<VirtualMIDISource>(makeMIDISystem(MIDIBackendChoice::alsa), uniqueID);
    ASSERT_EQ(bridgePorts().size(), 1U);
    // The client must be gone as soon as the source is destroyed; the very next query finds no
    // port.
    source.reset();
    EXPECT_TRUE(bridgePorts().empty());
}

// This process's descriptors open on the sequencer device.
std::set<int> sequencerDescriptors() {
    std::set<int> descriptors;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(folder)) {
            // readlink does not terminate its result, but the zeroed buffer, filled to one byte
            // short, always ends in a zero. The . and .. entries fail readlink and are skipped.
            char target[PATH_MAX] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::string(target) == "/dev/snd/seq") {
                descriptors.insert(std::atoi(entry->d_name));
            }
        }
        ::closedir(folder);
    }
    return descriptors;
}

TEST_F(AlsaMIDISourceTest, BrokenClientIsReopenedWithTheSameNamesAndCapabilities) {
    // Taken before the source exists, so the difference below holds only what the source opened.
    const std::set<int> before = sequencerDescriptors();
    VirtualMIDISource source(makeMIDISystem(MIDIBackendChoice::alsa), uniqueID);
    ManualExecutor queue;
    std::vector<MIDIConnectionState> changes;
    // Only changes are recorded, so repeated reports of one state count once.
    source.reopenOn(queue, queue, [&changes](const MIDIOutputStatus& status) {
        if (changes.empty() || changes.back() != status.state) {
            changes.push_back(status.state);
        }
    });
    queue.runDue();
    std::vector<int> sources;
    const std::set<int> after = sequencerDescriptors();
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(sources));
    ASSERT_EQ(sources.size(), 1U) << "one sequencer handle for the source";
    ASSERT_EQ(bridgePorts().size(), 1U);

    // The client's handle on the sequencer breaks under it: the kernel client
    // goes, and the descriptor that stood for it takes no writes any more.
    const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 closes the source's descriptor, which lets the kernel drop its client, and puts a
    // read-only /dev/null at the same number, so the next write fails with EBADF.
    ASSERT_EQ(::dup2(readOnly, sources[0]), sources[0]);
    ::close(readOnly);
    try {
        source.send(test::concatenated(test::noteOn()));
        FAIL() << "the send went through a broken client";
    } catch (const VirtualMIDISourceError& error) {
        EXPECT_EQ(error.operation(), "Send MIDI");
        EXPECT_EQ(error.status(), -EBADF);
    }
    EXPECT_EQ(source.state(), MIDIConnectionState::lost);
    EXPECT_TRUE(bridgePorts().empty());

    // A full second on the manual clock lets the source's queued reopen become due and run.
    queue.advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(source.state(), MIDIConnectionState::connected);
    EXPECT_EQ(changes, (std::vector<MIDIConnectionState>{MIDIConnectionState::lost,
                                                         MIDIConnectionState::connected}));
    const auto ports = bridgePorts();
    ASSERT_EQ(ports.size(), 1U) << "the same client and port names again";
    const unsigned int readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    const unsigned int type = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;
    EXPECT_EQ(ports[0].capability & readable, readable);
    EXPECT_EQ(ports[0].type & type, type);
    ASSERT_TRUE(reader->subscribeTo(ports[0].address));
    source.send(test::concatenated(test::noteOn()));
    EXPECT_EQ(reader->take(1, 5000), test::noteOn());
    // The note refused while the client was broken must not turn up through the new client.
    EXPECT_TRUE(reader->take(1, 100).empty()) << "the refused note came after all";
}

std::size_t openDescriptorCount() {
    // Also counts . and .. and opendir's own descriptor; these are the same in both calls, so only
    // real descriptors change the comparison.
    std::size_t count = 0;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (::readdir(folder) != nullptr) {
            ++count;
        }
        ::closedir(folder);
    }
    return count;
}

TEST(AlsaMIDISourceWithoutSequencerTest, CreationFailsWithAlsasStatusAndLeavesNothing) {
    if (sequencerPresent()) {
        GTEST_SKIP() << "a sequencer is present: the failure path needs a machine without one";
    }
    // Compared after the source's scope ends, so a descriptor kept by the failed open shows up as
    // one more.
    const std::size_t descriptorsBefore = openDescriptorCount();
    {
        const VirtualMIDISource source(makeMIDISystem(MIDIBackendChoice::alsa), uniqueID);
        // The failed creation leaves a constructed source, with the failure kept in its status
        // instead of thrown.
        EXPECT_EQ(source.state(), MIDIConnectionState::notOpened);
        ASSERT_TRUE(source.status().failure);
        const VirtualMIDISourceError& error = *source.status().failure;
        EXPECT_EQ(error.operation(), "Create MIDI client");
        EXPECT_EQ(error.status(), -ENOENT);
        EXPECT_EQ(error.message(),
                  "CoreMIDI could not perform \u2018Create MIDI client\u2019 (-2).");
        // alsa-lib's own complaint is kept, not printed.
        EXPECT_NE(source.status().libraryMessages.find("/dev/snd/seq"), std::string::npos)
            << source.status().libraryMessages;
    }
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "a sequencer handle was left open";
}

} // namespace
} // namespace varnello
