#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnello {

// One DNS-SD service as avahi-daemon resolved it.
struct FoundDnsService {
    std::string name;
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;

    friend bool operator==(const FoundDnsService&, const FoundDnsService&) = default;
};

// What avahi-daemon answered when asked once.
struct DnsServiceBrowse {
    enum class Outcome { answered, noDaemon, failed };

    Outcome outcome = Outcome::failed;
    // The daemon's own name for itself ("avahi 0.8") once it answered.
    std::string daemonVersion;
    // Avahi's error number and text when it did not.
    int errorNumber = 0;
    std::string errorText;
    // The services of the type asked for, each once, as far as they were resolved
    // within the limit.
    std::vector<FoundDnsService> services;
};

// Asks avahi-daemon, over the system bus, whether it runs and, when `type` is given
// ("_tessaro._tcp"), which services of that type it knows, this computer's own
// among them; browses for at most `limit`. Blocking: a daemon that takes calls and
// never answers them holds it for D-Bus's own time-out, so a caller that must keep
// time runs it on a thread it can leave. Any thread.
DnsServiceBrowse browseDnsServices(const std::optional<std::string>& type,
                                   std::chrono::milliseconds limit);

} // namespace varnello
