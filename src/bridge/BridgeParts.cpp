/*
 * Builds the program's bridge parts on the main thread and returns them whole, for the coordinator
 * to own. The iPad port is settled first, the command line's over the preference's; then come the
 * OSC outputs, the loaded or created identity, the MIDI destination keeper given the preferred
 * names, the MIDI source, the ledger, two Asio queues, the transport and watchdog on the server
 * queue's context, and the DNS-SD publisher.
 */
#include "bridge/BridgeParts.h"

#include "bridge/MIDIUniqueID.h"
#include "ledger/PosixLedgerFileSystem.h"
#include "outputs/SystemDatagramNetwork.h"
#include "server/AsioServerQueue.h"
#include "server/AsioTcpTransport.h"

#include <cassert>
#include <utility>

namespace varnello {

BridgeParts standardBridgeParts(Executor& mainThread, std::shared_ptr<LogSink> logSink,
                                const BridgePreferences& preferences,
                                std::optional<std::uint16_t> portFromCommandLine,
                                MIDIBackendChoice midiChoice,
                                std::shared_ptr<ServiceNotifier> serviceNotifier) {
    assert(mainThread.isCurrent());
    const std::optional<std::uint16_t> iPadPort =
        portFromCommandLine ? portFromCommandLine : preferences.iPadPort();
    auto oscForwarder = std::make_unique<OSCForwarder>();
    auto oscBackups = std::make_unique<OSCBackupSender>(std::make_shared<SystemDatagramNetwork>());
    BridgeIdentity identity = BridgeIdentity::loadOrCreate();
    auto midiDestinations = std::make_unique<MIDIDestinations>();
    midiDestinations->keeper().setNames(preferences.midiDestinations());
    auto midiSource =
        std::make_unique<VirtualMIDISource>(makeMIDISystem(midiChoice), midiUniqueID(identity.id));
    // Only a source that is already connected is reported to the keeper here; one that failed to
    // open tells it nothing now.
    if (midiSource->state() == MIDIConnectionState::connected) {
        midiDestinations->keeper().sourceOpened(std::string(midiSource->systemName()),
                                                midiSource->endpointAddress());
    }
    auto ledger = std::make_unique<CommandLedger>(std::make_shared<PosixLedgerFileSystem>());
    auto queue = std::make_unique<AsioServerQueue>();
    auto midiOpener = std::make_unique<AsioServerQueue>("VarnelloMIDI");
    // The transport and the watchdog both run on the server queue's context, not on the MIDI
    // opener's.
    auto transport = std::make_unique<AsioTcpTransport>(queue->context());
    auto watchdog = ServerQueueWatchdog::start(queue->context(), serviceNotifier);
    auto bonjourPublisher = std::make_unique<BonjourPublisher>(mainThread, logSink);
    return BridgeParts{mainThread,
                       std::move(logSink),
                       std::move(serviceNotifier),
                       iPadPort,
                       std::move(identity),
                       std::move(oscForwarder),
                       std::move(oscBackups),
                       std::move(midiSource),
                       std::move(midiDestinations),
                       std::move(ledger),
                       std::move(queue),
                       std::move(midiOpener),
                       std::move(transport),
                       std::move(watchdog),
                       std::move(bonjourPublisher)};
}

} // namespace varnello
