#pragma once

#include "bridge/ServerQueueWatchdog.h"
#include "core/BridgeIdentity.h"
#include "core/BridgePreferences.h"
#include "ledger/CommandLedger.h"
#include "outputs/MIDIBackendChoice.h"
#include "outputs/MIDIDestinations.h"
#include "outputs/OSCBackupSender.h"
#include "outputs/OSCForwarder.h"
#include "outputs/VirtualMIDISource.h"
#include "server/BonjourPublisher.h"
#include "server/ServerQueue.h"
#include "server/TcpTransport.h"
#include "support/Executor.h"
#include "support/LogSink.h"
#include "support/ServiceNotifier.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace varnello {

// Every part the bridge is made of, built in one place and handed whole to the
// coordinator, which owns them from then on: the program's by
// standardBridgeParts, a test's by its own variant with the same fields.
struct BridgeParts {
    // The main thread: the user interface, snapshots and every DNS-SD call. Must
    // outlive the coordinator.
    Executor& mainThread;
    std::shared_ptr<LogSink> logSink;
    // Told the server's state and the bridge's readiness; none when empty.
    std::shared_ptr<ServiceNotifier> serviceNotifier;
    // The port iPads connect on; nullopt: the system chooses one.
    std::optional<std::uint16_t> iPadPort;
    BridgeIdentity identity;
    std::unique_ptr<OSCForwarder> oscForwarder;
    // Where every OSC cue goes after the main destination; given its destinations by
    // the coordinator.
    std::unique_ptr<OSCBackupSender> oscBackups;
    std::unique_ptr<VirtualMIDISource> midiSource;
    // Keeps the source connected to the MIDI destinations the preferences name,
    // already told of them and of the source's port; none where nothing is kept.
    std::unique_ptr<MIDIDestinations> midiDestinations;
    std::unique_ptr<CommandLedger> ledger;
    // What the server runs on: every connection and every command runs on the
    // queue, which outlives the transport (whose sockets live on it).
    std::unique_ptr<ServerQueue> serverQueue;
    // Where the MIDI source's attempts to open its client again run (they may
    // wait on a MIDI server), so that they never hold up the server queue.
    std::unique_ptr<ServerQueue> midiOpener;
    std::unique_ptr<TcpTransport> transport;
    // Feeds the service manager's watchdog from the queue; none when unwatched.
    std::shared_ptr<ServerQueueWatchdog> watchdog;
    std::unique_ptr<BonjourPublisher> bonjourPublisher;
};

// The program's parts, in this order: the iPad port (the command line's, else
// the preference's, so that a bad preference stops the start before the ledger is
// locked), the OSC forwarder and the backups' sender, this machine's identity,
// the keeper of the named MIDI destinations, the MIDI source on the chosen
// system (its unique ID derived from the identity), the ledger under the user's
// data home, then a server queue on its own Asio thread with TCP on it, a MIDI
// opener on another, and DNS-SD through Avahi. Throws, unchanged, what the
// preference, the identity or the ledger throws; nothing is left behind then. A
// MIDI source that cannot be opened is no failure: it says why, and is opened
// again once the coordinator runs. Main thread.
BridgeParts standardBridgeParts(Executor& mainThread, std::shared_ptr<LogSink> logSink,
                                const BridgePreferences& preferences,
                                std::optional<std::uint16_t> portFromCommandLine,
                                MIDIBackendChoice midiChoice,
                                std::shared_ptr<ServiceNotifier> serviceNotifier);

} // namespace varnello
