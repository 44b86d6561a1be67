// The doctor's checks of the bridge itself and of how iPads reach it: the running
// bridge, avahi-daemon and the advertisement, the iPad port, the addresses, the
// firewall, the Agent API port and the descriptor limit.

#include "app/ConnectedIPadsQuery.h"
#include "app/DoctorChecks.h"
#include "core/BridgePreferences.h"
#include "core/JsonFilePreferenceStore.h"
#include "server/BridgeServer.h"
#include "server/ConnectionLimits.h"
#include "server/DescriptorLimit.h"

#include <algorithm>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace varnello {

namespace {

using namespace std::chrono_literals;

// The DNS-SD service type that the advertisement check browses for.
constexpr const char* serviceType = "_tessaro._tcp";
constexpr const char* startAdvice =
    "Start it (varnello-bridge, or systemctl --user start varnello-bridge.service), then run "
    "the doctor again.";
constexpr const char* avahiAdvice =
    "Start it: sudo systemctl enable --now avahi-daemon (package avahi-daemon); meanwhile "
    "iPads can connect by address (see addresses).";

std::string portText(std::uint16_t port) {
    return "TCP " + std::to_string(port);
}

// Gives an empty text when the field is absent; it is called only on paths where the bridge runs,
// whose report askRunningBridge has checked to be a JSON object.
std::string stateOf(const DoctorContext& context) {
    return context.status.value("state", std::string());
}

std::string bridgeIDOf(const DoctorContext& context) {
    return context.status.value("bridgeID", std::string());
}

// Falls back to the numeric form, e.g. "uid 1001", when the account database has no entry.
std::string userName(uid_t uid) {
    if (const passwd* entry = ::getpwuid(uid); entry != nullptr && entry->pw_name != nullptr) {
        return entry->pw_name;
    }
    return "uid " + std::to_string(uid);
}

// The soft limit of a running process, from /proc/<pid>/limits.
std::optional<std::uint64_t> descriptorLimitOf(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    const std::string name = "Max open files";
    std::string line;
    while (std::getline(limits, line)) {
        // A line reads like "Max open files  1024  524288  files": after the name, stoull skips
        // the spaces and stops after the first number, the soft limit, giving 1024. "unlimited"
        // standing before any digit gives UINT64_MAX. No such line, an unreadable file or a first
        // field that is not a number gives nothing.
        if (line.rfind(name, 0) == 0) {
            const std::string soft = line.substr(name.size());
            if (soft.find("unlimited") != std::string::npos &&
                soft.find_first_of("0123456789") > soft.find("unlimited")) {
                return UINT64_MAX;
            }
            try {
                return std::stoull(soft);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

// The port fixed in the preferences; nothing when none is (or they cannot be read,
// which the preferences check reports).
std::optional<std::uint16_t> preferredPort(const DoctorContext& context) {
    try {
        // The store's callback ignores what it is given; any exception while reading, such as from
        // a malformed file, gives nothing here.
        BridgePreferences preferences(std::make_unique<JsonFilePreferenceStore>(
            context.preferencesFile, [](const std::string&) {}));
        return preferences.iPadPort();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Used by checks that need a running bridge; it warns, as the bridge check does when no bridge
// runs.
DoctorFinding noBridge(const std::string& what) {
    return DoctorFinding::warning(
        "No Varnello Bridge runs in this session: " + what + " cannot be checked.", startAdvice);
}

} // namespace

std::optional<std::uint16_t> DoctorContext::readyPort() const {
    // Callers read a missing port as a bridge that clients cannot reach yet, whether no bridge
    // runs or its status has no iPadPort field.
    if (bridge != Bridge::running || !status.contains("iPadPort")) {
        return std::nullopt;
    }
    return status["iPadPort"].get<std::uint16_t>();
}

DoctorFinding judgeBridge(const DoctorContext& context) {
    // A silent bridge fails and a missing one only warns; only the running case goes on to read
    // the status report.
    switch (context.bridge) {
    case DoctorContext::Bridge::none:
        return DoctorFinding::warning(
            "No Varnello Bridge runs in this session; the checks that need one say so.",
            startAdvice);
    case DoctorContext::Bridge::silent:
        return DoctorFinding::failure(
            "Something holds the bridge's name on the session bus but does not answer (" +
                context.silence + ").",
            "Stop it, or restart the bridge: systemctl --user restart varnello-bridge.service.");
    case DoctorContext::Bridge::running:
        break;
    }
    // A bridge whose report names a startup error fails even though it answered on the bus.
    if (context.status.contains("startupError")) {
        return DoctorFinding::failure(
            "Varnello Bridge runs but could not start: " +
                context.status["startupError"].get<std::string>(),
            "Read its log (journalctl --user -u varnello-bridge.service, or its standard error) "
            "and, for a ledger error, varnello-bridge ledger status.");
    }
    return DoctorFinding::passed("Varnello Bridge runs: " + stateOf(context) + ".");
}

DoctorFinding judgeAvahiDaemon(const DnsServiceBrowse& browse) {
    // Both a missing daemon and a failed query are failures carrying the daemon's own error text;
    // only the wording differs.
    switch (browse.outcome) {
    case DnsServiceBrowse::Outcome::answered:
        return DoctorFinding::passed("avahi-daemon answers (" + browse.daemonVersion + ").");
    case DnsServiceBrowse::Outcome::noDaemon:
        return DoctorFinding::failure("avahi-daemon is not running (" + browse.errorText +
                                          "): iPads cannot find the bridge by name.",
                                      avahiAdvice);
    case DnsServiceBrowse::Outcome::failed:
        break;
    }
    return DoctorFinding::failure("avahi-daemon could not be asked (" + browse.errorText +
                                      "): iPads may not find the bridge by name.",
                                  avahiAdvice);
}

DoctorFinding judgeAdvertisement(const DoctorContext& context, const DnsServiceBrowse& browse) {
    // The tests go in order: bridge running, client port ready, browse answered, this bridge's
    // service found, its advertised port matching; the first that does not hold decides the
    // finding.
    if (context.bridge != DoctorContext::Bridge::running) {
        return noBridge("its advertisement");
    }
    const auto port = context.readyPort();
    if (!port) {
        return DoctorFinding::failure("The bridge is not advertised while iPads cannot connect (" +
                                          stateOf(context) + ").",
                                      "See the ipad-port check.");
    }
    if (browse.outcome != DnsServiceBrowse::Outcome::answered) {
        return DoctorFinding::failure(
            "No browse could be made: avahi-daemon " +
                (browse.errorText.empty() ? std::string("failed") : browse.errorText) + ".",
            avahiAdvice);
    }
    const std::string id = bridgeIDOf(context);
    // The bridge's own service is told apart from others of the same type by the id in its TXT
    // record matching the bridgeID of the status report.
    const auto found =
        std::find_if(browse.services.begin(), browse.services.end(), [&id](const auto& service) {
            const auto entry = service.txt.find("id");
            return entry != service.txt.end() && entry->second == id;
        });
    if (found == browse.services.end()) {
        return DoctorFinding::failure(
            "A browse on this computer does not see this bridge's _tessaro._tcp service.",
            "Look at avahi-daemon's log (journalctl -u avahi-daemon) and the bridge's "
            "(category bonjour); restarting avahi-daemon publishes it again. Meanwhile iPads "
            "can connect by address.");
    }
    // E.g. advertised on TCP 50000 while listening on TCP 50123 means the published port is out of
    // date.
    if (found->port != *port) {
        return DoctorFinding::failure("The bridge is advertised on " + portText(found->port) +
                                          ", but listens on " + portText(*port) + ".",
                                      "Restart the bridge to publish it again.");
    }
    return DoctorFinding::passed("A browse on this computer sees \u2018" + found->name +
                                 "\u2019 on " + portText(*port) + ".");
}

DoctorFinding judgeIPadPort(const DoctorContext& context, std::optional<std::uint16_t> fixedPort,
                            const std::vector<ListeningSocket>& listening) {
    // With a bridge running, its own state decides; the listening sockets matter only when none
    // runs.
    if (context.bridge == DoctorContext::Bridge::running) {
        if (const auto port = context.readyPort()) {
            return DoctorFinding::passed(
                "iPads connect on " + portText(*port) +
                (fixedPort == port ? ", fixed by the preference iPadPort." : "."));
        }
        const std::string state = stateOf(context);
        return DoctorFinding::failure(
            "iPads cannot connect: " + state + ".",
            state.find("held by another program") != std::string::npos
                ? "Stop the program that holds the port (ss -ltnp shows it), or fix another "
                  "iPadPort; the bridge takes the port as soon as it is free."
                : "Read the bridge's log; restart it once the network is there.");
    }
    if (!fixedPort) {
        return DoctorFinding::passed(
            "The system chooses the iPad port at every start (no iPadPort is fixed).");
    }
    // Any listening socket on the fixed port counts, whatever its address, since in this branch no
    // bridge runs to hold it.
    const bool taken =
        std::any_of(listening.begin(), listening.end(),
                    [&](const ListeningSocket& socket) { return socket.port == *fixedPort; });
    if (taken) {
        return DoctorFinding::failure(portText(*fixedPort) +
                                          ", fixed by iPadPort, is held by another program.",
                                      "Stop that program (ss -ltnp shows it) or fix another port; "
                                      "a bridge started now would wait for it.");
    }
    return DoctorFinding::passed(portText(*fixedPort) + ", fixed by iPadPort, is free.");
}

DoctorFinding judgeAddresses(const std::vector<InterfaceAddress>& reachable,
                             std::optional<std::uint16_t> port) {
    if (reachable.empty()) {
        return DoctorFinding::failure(
            "No network interface has an address: iPads cannot reach this computer.",
            "Connect it to the stage's network (Wi-Fi or cable) and check that it got an "
            "address (ip address).");
    }
    std::string list;
    for (const InterfaceAddress& address : reachable) {
        list += (list.empty() ? "" : ", ") +
                (port ? addressToType(address, *port)
                      : address.address + " (" + address.interfaceName + ")");
    }
    return DoctorFinding::passed("iPads that do not find the bridge can type " + list + ".");
}

DoctorFinding judgeAgentPort(const std::optional<AgentPortHolder>& holder, bool bridgeRuns,
                             uid_t ourUid) {
    const std::string where = "127.0.0.1:" + std::to_string(BridgeServer::agentControlPort);
    // A port nobody holds is a failure only while a bridge runs, since that bridge should be
    // serving there.
    if (!holder) {
        if (bridgeRuns) {
            return DoctorFinding::failure("Nothing listens on " + where +
                                              ": this bridge's Agent API is closed.",
                                          "Restart the bridge once the port is free.");
        }
        return DoctorFinding::passed(where + " is free for the bridge's Agent API.");
    }
    if (holder->thisBridge) {
        return DoctorFinding::passed("This bridge serves the Agent API on " + where + ".");
    }
    // Every case from here on fails, since someone other than this session's bridge holds the
    // port; the holder's uid chooses between another user's program and one of the current user's.
    const std::string what = holder->answersAsBridge ? "Varnello Bridge" : "program";
    if (holder->uid != ourUid) {
        return DoctorFinding::failure(
            "A " + what + " of user \u2018" + holder->user + "\u2019 holds " + where +
                ": programs here that use the Agent API reach it, not this bridge.",
            "Only one bridge per computer can serve the Agent API: stop the other one (that "
            "user, or root).");
    }
    return DoctorFinding::failure(
        "Another " + what + " of yours, not this session\u2019s bridge, holds " + where +
            (bridgeRuns ? ": this bridge\u2019s Agent API is closed."
                        : ": a bridge started now gets no Agent API."),
        "Stop it (ss -ltnp 'sport = :54884' shows which), then start the bridge again.");
}

DoctorFinding judgeDescriptorLimit(std::uint64_t limit, bool ofRunningBridge) {
    // Any cap below the defaults turns the pass into a warning that quotes the reduced counts.
    const ConnectionLimits caps = ConnectionLimits::forDescriptorLimit(limit);
    const std::string whose = ofRunningBridge ? "The running bridge" : "A bridge started here";
    // UINT64_MAX is how descriptorLimitOf reports an unlimited soft limit.
    const std::string limitText = limit == UINT64_MAX ? "no limit" : std::to_string(limit);
    if (caps == ConnectionLimits{}) {
        return DoctorFinding::passed(whose + " may open " + limitText + " descriptors: room for " +
                                     std::to_string(caps.maximumClientConnections) + " iPads and " +
                                     std::to_string(caps.maximumAgentControlConnections) +
                                     " Agent API connections.");
    }
    return DoctorFinding::warning(
        whose + " may open only " + limitText + " descriptors: room for " +
            std::to_string(caps.maximumClientConnections) + " iPads and " +
            std::to_string(caps.maximumAgentControlConnections) +
            " Agent API connections (512 and 64 from 1024 on).",
        "Raise the hard limit to 1024 or more: LimitNOFILE=4096 in the service unit, or a "
        "nofile line in /etc/security/limits.conf (then log in again).");
}

std::vector<DoctorCheck> bridgeChecks(const std::shared_ptr<const DoctorContext>& context) {
    // Each entry gives a name, a time bound, the check, and the finding reported if it does not
    // finish in time; each lambda copies the shared pointer, so a check left running on its thread
    // keeps the context alive.
    std::vector<DoctorCheck> checks;
    checks.push_back({"bridge", 1s, [context] { return judgeBridge(*context); },
                      DoctorFinding::failure("The bridge check did not finish.", "Run it again.")});
    // The browse is limited to 3 s inside the 5 s bound, so a slow daemon comes back as a failed
    // browse with its error text rather than as the timeout finding.
    checks.push_back(
        {"avahi-daemon", 5s, [] { return judgeAvahiDaemon(browseDnsServices(std::nullopt, 3s)); },
         DoctorFinding::failure("avahi-daemon did not answer within 5 s: iPads may not find the "
                                "bridge by name.",
                                "Restart it: sudo systemctl restart avahi-daemon.")});
    checks.push_back(
        {"advertisement", 6s,
         [context] {
             // No browse is made without a running, ready bridge; the empty browse is never read,
             // because judgeAdvertisement decides before reaching it.
             if (context->bridge != DoctorContext::Bridge::running || !context->readyPort()) {
                 return judgeAdvertisement(*context, DnsServiceBrowse{});
             }
             return judgeAdvertisement(*context, browseDnsServices(serviceType, 4s));
         },
         DoctorFinding::failure("The browse for the bridge's service did not finish within 6 s.",
                                "Restart avahi-daemon: sudo systemctl restart avahi-daemon.")});
    checks.push_back(
        {"ipad-port", 2s,
         [context] { return judgeIPadPort(*context, preferredPort(*context), listeningSockets()); },
         DoctorFinding::failure("The iPad port check did not finish.", "Run the doctor again.")});
    checks.push_back(
        {"addresses", 2s,
         [context] { return judgeAddresses(reachableAddresses(), context->readyPort()); },
         DoctorFinding::failure("Listing the network's addresses did not finish.",
                                "Run the doctor again.")});
    checks.push_back(
        {"firewall", 25s,
         [context] {
             // The running bridge's port when it is ready, else the one the preferences fix, else
             // none.
             IPadPortUse use;
             const auto fixed = preferredPort(*context);
             use.port = context->readyPort() ? context->readyPort() : fixed;
             // A port outside the system's range for chosen ports was fixed by someone.
             use.fixed =
                 fixed.has_value() || (use.port && (*use.port < 32768 || *use.port > 60999));
             return judgeFirewalls(readUfw("/"), readFirewalld(), use);
         },
         DoctorFinding::warning("The firewall could not be read within 25 s (firewall-cmd hung).",
                                "Look with: sudo firewall-cmd --list-all.")});
    checks.push_back(
        {"agent-api-port", 4s,
         [context] {
             // Only a listener on the loopback address at the agent control port is considered.
             const auto listener =
                 loopbackListener(listeningSockets(), BridgeServer::agentControlPort);
             std::optional<AgentPortHolder> holder;
             if (listener) {
                 // thisBridge needs both the bridge's pid and that process owning the socket's
                 // inode; with no pid known it is false.
                 holder = AgentPortHolder{
                     listener->uid, userName(listener->uid),
                     context->bridgePid && processHoldsSocket(*context->bridgePid, listener->inode),
                     false};
                 // Only a holder other than this bridge is asked, with 1.5 s of the 4 s bound,
                 // whether it answers a devices request as a bridge would.
                 holder->answersAsBridge =
                     !holder->thisBridge && queryConnectedIPads(1500ms).has_value();
             }
             return judgeAgentPort(holder, context->bridge == DoctorContext::Bridge::running,
                                   ::getuid());
         },
         DoctorFinding::failure("The Agent API port check did not finish within 4 s.",
                                "Run the doctor again.")});
    checks.push_back({"descriptor-limit", 2s,
                      [context] {
                          // The running bridge's limit is used when its pid is known and its
                          // limits file yields a number; otherwise this process's own limit is
                          // judged.
                          if (context->bridgePid) {
                              if (const auto limit = descriptorLimitOf(*context->bridgePid)) {
                                  return judgeDescriptorLimit(*limit, true);
                              }
                          }
                          // This program raised its own limit as far as a bridge would.
                          return judgeDescriptorLimit(descriptorLimit(), false);
                      },
                      DoctorFinding::failure("The descriptor limit check did not finish.",
                                             "Run the doctor again.")});
    return checks;
}

} // namespace varnello
