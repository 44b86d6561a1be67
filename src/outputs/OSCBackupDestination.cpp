/*
 * Formats the destination as host:port, bracketing any host that contains a colon.
 */
#include "outputs/OSCBackupDestination.h"

namespace varnello {

std::string OSCBackupDestination::text() const {
    const std::string portText = ":" + std::to_string(port);
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]" + portText;
    }
    return host + portText;
}

} // namespace varnello
