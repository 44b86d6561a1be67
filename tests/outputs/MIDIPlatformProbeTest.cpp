/*
 * Tests LinuxMIDIPlatformProbe against a computer laid out in a temporary folder, and
 * AlsaMIDISystem's hints against a fake probe. The sequencer module check reads only the files
 * each case writes under the root: the proc and sys entries, the running kernel's release, and
 * that release's modules.dep. The jackd check depends on the file's execute bit. The PipeWire
 * check depends on a Unix socket that really listens under the runtime folder named by the
 * environment, which the test saves, replaces and restores. For failures to open the sequencer,
 * the status code and the probe's module answer together choose a hint or none.
 */
#include "FakeMIDIPlatformProbe.h"
#include "outputs/AlsaMIDISystem.h"
#include "outputs/LinuxMIDIPlatformProbe.h"
#include "support/TemporaryFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace varnello {
namespace {

using SequencerModule = MIDIPlatformProbe::SequencerModule;

// A computer laid out in a temporary folder.
class LinuxMIDIPlatformProbeTest : public ::testing::Test {
protected:
    // Paths are relative to the fake root, so "proc/asound/seq/clients" lands inside the temporary
    // folder; the text defaults to empty because several checks only need the file to exist.
    void write(const std::string& path, const std::string& text = "") {
        testing::writeFile(root / path, text);
    }

    testing::TemporaryFolder root;
    // Members are built in declaration order, so root exists before the probe is given its path;
    // every lookup the probe makes is then read under this folder.
    LinuxMIDIPlatformProbe probe{root.path()};
};

TEST_F(LinuxMIDIPlatformProbeTest, SequencerModuleIsFoundWhereTheKernelShowsIt) {
    // The last two cases pin down the rules: a modules.dep under a release other than the one in
    // osrelease counts as absent, and snd-seq-device without snd-seq also counts as absent.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        SequencerModule expected;
    } cases[] = {
        {"nothing at all", {}, SequencerModule::absent},
        {"running", {{"proc/asound/seq/clients", ""}}, SequencerModule::loaded},
        {"running, seen in /sys", {{"sys/module/snd_seq/refcnt", "0\n"}}, SequencerModule::loaded},
        {"a module not loaded",
         {{"proc/sys/kernel/osrelease", "6.1.0-57-amd64\n"},
          {"lib/modules/6.1.0-57-amd64/modules.dep",
           "kernel/sound/core/snd.ko.xz: kernel/sound/soundcore.ko.xz\n"
           "kernel/sound/core/seq/snd-seq.ko.xz: kernel/sound/core/snd.ko.xz\n"}},
         SequencerModule::notLoaded},
        {"modules of another kernel only",
         {{"proc/sys/kernel/osrelease", "6.18.44\n"},
          {"lib/modules/6.1.0-57-amd64/modules.dep", "kernel/sound/core/seq/snd-seq.ko.xz:\n"}},
         SequencerModule::absent},
        {"a kernel with sound but no sequencer",
         {{"proc/sys/kernel/osrelease", "6.6.0-rpi\n"},
          {"lib/modules/6.6.0-rpi/modules.dep",
           "kernel/sound/core/snd.ko.xz:\nkernel/sound/core/seq/snd-seq-device.ko.xz:\n"}},
         SequencerModule::absent},
    };
    for (const auto& c : cases) {
        // The folder is emptied and recreated for each case; otherwise the "running" case's
        // clients file would stay and make every later case report loaded.
        std::filesystem::remove_all(root.path());
        std::filesystem::create_directories(root.path());
        for (const auto& [path, text] : c.files) {
            write(path, text);
        }
        EXPECT_EQ(probe.sequencerModule(), c.expected) << c.name;
    }
}

TEST_F(LinuxMIDIPlatformProbeTest, JackdIsFoundAmongTheProgramFolders) {
    EXPECT_FALSE(probe.jackServerInstalled());
    write("usr/bin/jackd", "#!/bin/sh\n");
    EXPECT_FALSE(probe.jackServerInstalled()) << "not executable";
    // perm_options::add keeps the existing permission bits and sets only owner_exec, which is what
    // turns the earlier false into true.
    std::filesystem::permissions(root / "usr/bin/jackd", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    EXPECT_TRUE(probe.jackServerInstalled());
}

TEST_F(LinuxMIDIPlatformProbeTest, PipeWireRunsWhenItsSocketAnswers) {
    struct Variable {
        const char* name;
        std::optional<std::string> saved;
    } variables[] = {
        {"XDG_RUNTIME_DIR", {}}, {"PIPEWIRE_RUNTIME_DIR", {}}, {"PIPEWIRE_REMOTE", {}}};
    // All three variables are saved and unset so that only the XDG_RUNTIME_DIR set below steers
    // the probe; the loop at the end puts back the values that existed and unsets the rest.
    for (Variable& variable : variables) {
        if (const char* value = std::getenv(variable.name)) {
            variable.saved = value;
        }
        ::unsetenv(variable.name);
    }
    const testing::TemporaryFolder runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    EXPECT_FALSE(probe.pipeWireRunning()) << "no socket";

    const std::string path = (runtime / "pipewire-0").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size limit is one less than sun_path, and address was zero-initialised, so the path
    // stays NUL-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Bound but not yet listening, the socket file exists and still gives false, so the probe must
    // connect rather than merely find the file.
    EXPECT_FALSE(probe.pipeWireRunning()) << "a socket left behind by a daemon that is gone";
    ASSERT_EQ(::listen(listener, 4), 0);
    EXPECT_TRUE(probe.pipeWireRunning());
    ::setenv("PIPEWIRE_REMOTE", "pipewire-1", 1);
    EXPECT_FALSE(probe.pipeWireRunning()) << "another daemon asked for";
    ::close(listener);

    for (const Variable& variable : variables) {
        if (variable.saved) {
            ::setenv(variable.name, variable.saved->c_str(), 1);
        } else {
            ::unsetenv(variable.name);
        }
    }
}

TEST(AlsaMIDISystemHintTest, FailureToOpenTheSequencerNamesItsCause) {
    const struct {
        MIDIStatus status;
        SequencerModule module;
        std::optional<MIDIHint> hint;
    } cases[] = {
        {-ENOENT, SequencerModule::notLoaded, MIDIHint::sequencerModuleNotLoaded},
        {-ENOENT, SequencerModule::absent, MIDIHint::sequencerNotInKernel},
        {-ENODEV, SequencerModule::notLoaded, MIDIHint::sequencerModuleNotLoaded},
        {-EACCES, SequencerModule::loaded, MIDIHint::sequencerNotPermitted},
        // A running sequencer that still fails: nothing a person is known to fix.
        {-ENOENT, SequencerModule::loaded, std::nullopt},
        {-ENOMEM, SequencerModule::notLoaded, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh fake probe is made for each case, and only its module answer is set; the status
        // values are negated errno codes, as the cases show.
        auto probe = std::make_shared<test::FakeMIDIPlatformProbe>();
        probe->module = c.module;
        const AlsaMIDISystem system(probe);
        EXPECT_EQ(system.hintAfterFailure(c.status), c.hint) << c.status;
    }
}

} // namespace
} // namespace varnello
