#pragma once

#include "outputs/MIDIPlatformProbe.h"

#include <filesystem>
#include <memory>

namespace varnello {

// The probe over this computer's files: /proc, /sys and /lib/modules for the
// sequencer module, the path of the loaded JACK library, PipeWire's socket
// under the user's runtime folder, and jackd among the usual program folders.
// `root` stands for "/" so that a test can lay out a computer of its own.
// Thread-safe.
class LinuxMIDIPlatformProbe final : public MIDIPlatformProbe {
public:
    explicit LinuxMIDIPlatformProbe(std::filesystem::path root = "/");

    SequencerModule sequencerModule() const override;
    JackLibrary jackLibrary() const override;
    bool pipeWireRunning() const override;
    bool jackServerInstalled() const override;

    // The one the program uses.
    static std::shared_ptr<const MIDIPlatformProbe> system();

private:
    std::filesystem::path root_;
};

} // namespace varnello
