#pragma once

#include "app/DoctorFinding.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnello {

// Whether a firewall on this computer lets iPads in: ufw and firewalld, as far as a
// user without root can read them. Thread-safe (no shared state).

// The ports a firewall lets in.
struct FirewallOpenings {
    // The incoming policy lets everything in.
    bool everything = false;
    struct Range {
        std::uint16_t first = 0;
        std::uint16_t last = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };
    std::vector<Range> tcp;
    std::vector<Range> udp;

    bool letsIn(std::uint16_t port, bool overTCP) const;
    friend bool operator==(const FirewallOpenings&, const FirewallOpenings&) = default;
};

// One firewall as found.
struct FirewallState {
    enum class Presence { absent, inactive, active };
    Presence presence = Presence::absent;
    // What it lets in; nothing when that could not be read (ufw's rules are root's).
    std::optional<FirewallOpenings> openings;
};

// ufw's own rules file (user.rules, user6.rules): its ACCEPT rules of the input chains.
FirewallOpenings parseUfwRules(std::string_view rules);

// ufw under `root` ("/" on this computer): installed, enabled (ufw.conf), its default
// incoming policy and its rules when they can be read.
FirewallState readUfw(const std::filesystem::path& root);

// firewall-cmd's --list-ports ("61885/tcp 5353/udp 60000-60010/tcp"), and the
// "ports:" line of --info-service.
FirewallOpenings parseFirewalldPorts(std::string_view ports);
FirewallOpenings parseFirewalldServicePorts(std::string_view serviceInfo);

// firewalld through firewall-cmd, each call under a time limit.
FirewallState readFirewalld();

// The iPad port as the check sees it.
struct IPadPortUse {
    // Nothing when no bridge runs and none is fixed: the system chooses at each start.
    std::optional<std::uint16_t> port;
    // Fixed (a preference or an option), so a firewall rule can name it.
    bool fixed = false;
};

DoctorFinding judgeFirewalls(const FirewallState& ufw, const FirewallState& firewalld,
                             const IPadPortUse& port);

} // namespace varnello
