/*
 * Returns the contents of the first listed machine-id file that reads whole within 4096 bytes and
 * holds more than white space, untrimmed; nullopt when none does.
 */
#include "core/LinuxMachineIDSource.h"

#include "core/SmallFiles.h"
#include "support/UnicodeScalars.h"

namespace varnello {
namespace {

// A machine ID is 33 bytes; anything far larger is not one.
constexpr std::size_t machineIDFileLimit = 4096;

} // namespace

LinuxMachineIDSource::LinuxMachineIDSource()
    : LinuxMachineIDSource({"/etc/machine-id", "/var/lib/dbus/machine-id"}) {}

LinuxMachineIDSource::LinuxMachineIDSource(std::vector<std::filesystem::path> files)
    : files_(std::move(files)) {}

std::optional<std::string> LinuxMachineIDSource::machineID() {
    for (const auto& file : files_) {
        auto contents = readSmallFile(file, machineIDFileLimit);
        // A missing, unreadable, oversized or blank file falls through to the next path.
        if (contents.errorNumber == 0 && !trimmingWhiteSpace(contents.bytes).empty()) {
            return std::move(contents.bytes);
        }
    }
    return std::nullopt;
}

} // namespace varnello
