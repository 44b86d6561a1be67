#pragma once

#include "app/DoctorFinding.h"
#include "app/FirewallCheck.h"
#include "app/ListeningSockets.h"
#include "app/NetworkAddresses.h"
#include "outputs/MIDISystemProbe.h"
#include "server/AvahiServiceBrowser.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace varnello {

// What `varnello-bridge doctor` knows before its checks start: the bridge of this
// session as it answered over the session bus, and where the files are. A plain
// value; thread-safe once made.
struct DoctorContext {
    enum class Bridge { none, silent, running };
    Bridge bridge = Bridge::none;
    // Why the holder of the bridge's bus name did not answer.
    std::string silence;
    // The running bridge's status report (see bridgeStatusReport).
    nlohmann::json status;
    std::optional<pid_t> bridgePid;
    std::filesystem::path preferencesFile;
    std::filesystem::path ledgerFolder;

    // The running bridge's iPad port while iPads can connect.
    std::optional<std::uint16_t> readyPort() const;
};

// Every check, in the order they are reported, each bound in time: those of the
// bridge and its network, then those of the computer's MIDI, OSC, preferences and
// ledger storage.
std::vector<DoctorCheck> doctorChecks(const std::shared_ptr<const DoctorContext>& context);
std::vector<DoctorCheck> bridgeChecks(const std::shared_ptr<const DoctorContext>& context);
std::vector<DoctorCheck> systemChecks(const std::shared_ptr<const DoctorContext>& context);

// What the checks conclude from what they found; pure, for the tests. Thread-safe.

DoctorFinding judgeBridge(const DoctorContext& context);
DoctorFinding judgeAvahiDaemon(const DnsServiceBrowse& browse);
DoctorFinding judgeAdvertisement(const DoctorContext& context, const DnsServiceBrowse& browse);

// The iPad port: the running bridge's state, or, with none, the port the preferences
// fix (nothing: the system chooses) and whether another program listens on it.
DoctorFinding judgeIPadPort(const DoctorContext& context, std::optional<std::uint16_t> fixedPort,
                            const std::vector<ListeningSocket>& listening);
DoctorFinding judgeAddresses(const std::vector<InterfaceAddress>& reachable,
                             std::optional<std::uint16_t> port);

// Who holds 127.0.0.1:54884, as the Agent API check sees it.
struct AgentPortHolder {
    uid_t uid = 0;
    std::string user;
    // The running bridge of this session holds it.
    bool thisBridge = false;
    // A Varnello Bridge answers there.
    bool answersAsBridge = false;
};
DoctorFinding judgeAgentPort(const std::optional<AgentPortHolder>& holder, bool bridgeRuns,
                             uid_t ourUid);

DoctorFinding judgeDescriptorLimit(std::uint64_t limit, bool ofRunningBridge);

// The MIDI system the bridge uses or would choose: the running one's, else the
// sequencer when it opens, else JACK.
DoctorFinding judgeSequencer(const MIDISystemProbe& sequencer, const MIDISystemProbe& jack,
                             const std::optional<std::string>& runningSystem);
DoctorFinding judgeJackServer(const MIDISystemProbe& jack, const MIDISystemProbe& sequencer,
                              const std::optional<std::string>& runningSystem);

// A name finds a port as the bridge's own MIDI destinations do (matchMIDIDestination).
DoctorFinding judgeMIDIDestinations(const std::optional<std::vector<std::string>>& names,
                                    const std::string& systemName, const MIDISystemProbe& probe);
// The running bridge's own view of its named destinations: its status report's
// "midiDestinations" entries.
DoctorFinding judgeRunningMIDIDestinations(const nlohmann::json& destinations,
                                           const std::string& systemName);

// The names under "midiDestinations": nothing when the value is not a list of texts.
std::optional<std::vector<std::string>>
midiDestinationNames(const std::optional<std::string>& json);

// One OSC destination and whether its host resolved.
struct OSCLookup {
    std::string host;
    std::uint16_t port = 0;
    bool resolved = false;
};
DoctorFinding judgeOSCDestination(bool forwardingEnabled, const OSCLookup& main);
DoctorFinding judgeOSCBackups(const std::optional<std::vector<OSCLookup>>& backups);
// The entries under "oscBackupDestinations" ({"host", "port"}); nothing when the value
// is not such a list.
std::optional<std::vector<OSCLookup>> oscBackupEntries(const std::optional<std::string>& json);

} // namespace varnello
