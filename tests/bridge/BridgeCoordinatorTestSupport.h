#pragma once

#include "../server/FakeTcpTransport.h"
#include "bridge/BridgeCoordinator.h"
#include "bridge/BridgeParts.h"
#include "bridge/MIDIUniqueID.h"
#include "core/BridgePreferences.h"
#include "core/JsonFilePreferenceStore.h"
#include "ledger/CommandLedger.h"
#include "ledger/PosixLedgerFileSystem.h"
#include "outputs/MIDISystem.h"
#include "outputs/SystemDatagramNetwork.h"
#include "protocol/TessaroBridgeCommand.h"
#include "server/BonjourPublisher.h"
#include "server/BridgeServer.h"
#include "server/DnsServiceRegistrar.h"
#include "server/ServerQueue.h"
#include "support/ManualExecutor.h"
#include "support/RecordingLogSink.h"
#include "support/TemporaryFolder.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnello::testing {

// What the MIDI system of a coordinator under test saw, and how it answers.
// Shared with the test, so it outlives the coordinator.
struct MIDIRecord {
    std::vector<std::vector<std::uint8_t>> packets;
    std::optional<std::int32_t> uniqueID;
    int liveClients = 0;
    MIDIStatus emitStatus = 0;
    // Runs inside each successful emission, before it returns.
    std::function<void()> duringEmit;
    // Like JACK: a packet counts as played only once awaitTaken answers 0, and
    // is dropped otherwise. The answers, in order; 0 once none is left.
    bool ticketed = false;
    std::deque<MIDIStatus> takenStatuses;
    // Runs inside each awaitTaken, before it answers.
    std::function<void()> duringAwait;
    std::map<MIDITicket, std::vector<std::uint8_t>> waiting;
    MIDITicket lastTicket = 0;
};

class RecordingMIDISystem final : public MIDISystem {
public:
    explicit RecordingMIDISystem(std::shared_ptr<MIDIRecord> record) : record_(std::move(record)) {}

    MIDIStatus createClient(std::string_view, MIDIClientRef& client) override {
        client = 1;
        ++record_->liveClients;
        return 0;
    }
    MIDIStatus createSource(MIDIClientRef, std::string_view, MIDIEndpointRef& endpoint) override {
        endpoint = 2;
        return 0;
    }
    MIDIStatus setStringProperty(MIDIEndpointRef, MIDIStringProperty, std::string_view) override {
        return 0;
    }
    MIDIStatus setIntegerProperty(MIDIEndpointRef, MIDIIntegerProperty,
                                  std::int32_t value) override {
        record_->uniqueID = value;
        return 0;
    }
    MIDIStatus emit(MIDIEndpointRef, MIDITimeStamp, std::span<const std::uint8_t> bytes,
                    MIDITicket& ticket) override {
        if (record_->emitStatus != 0) {
            return record_->emitStatus;
        }
        if (record_->ticketed) {
            ticket = ++record_->lastTicket;
            record_->waiting[ticket].assign(bytes.begin(), bytes.end());
        } else {
            record_->packets.emplace_back(bytes.begin(), bytes.end());
        }
        if (record_->duringEmit) {
            record_->duringEmit();
        }
        return 0;
    }
    MIDIStatus awaitTaken(MIDIEndpointRef, MIDITicket ticket) override {
        if (record_->duringAwait) {
            record_->duringAwait();
        }
        MIDIStatus status = 0;
        if (!record_->takenStatuses.empty()) {
            status = record_->takenStatuses.front();
            record_->takenStatuses.pop_front();
        }
        if (status == 0) {
            record_->packets.push_back(record_->waiting.at(ticket));
        }
        record_->waiting.erase(ticket);
        return status;
    }
    void disposeEndpoint(MIDIEndpointRef) noexcept override {}
    void disposeClient(MIDIClientRef) noexcept override { --record_->liveClients; }
    MIDITimeStamp currentHostTime() const noexcept override { return 0; }

private:
    std::shared_ptr<MIDIRecord> record_;
};

// Keeps the port of every advertisement asked for; announces nothing.
class PortRecordingRegistrar final : public DnsServiceRegistrar {
public:
    explicit PortRecordingRegistrar(std::shared_ptr<std::vector<std::uint16_t>> ports)
        : ports_(std::move(ports)) {}

    void setHandlers(Handlers) override {}
    void publish(const DnsServiceAdvertisement& advertisement) override {
        ports_->push_back(advertisement.port);
    }
    void withdraw() override {}

private:
    std::shared_ptr<std::vector<std::uint16_t>> ports_;
};

// The server queue of a coordinator under test: the test's main executor, so
// that the test decides when each report happens.
class ManualServerQueue final : public ServerQueue {
public:
    ManualServerQueue(ManualExecutor& executor, int& stops) : executor_(executor), stops_(stops) {}

    void post(Work work) override { executor_.post(std::move(work)); }
    TimerId postAfter(std::chrono::milliseconds delay, Work work) override {
        return executor_.postAfter(delay, std::move(work));
    }
    void cancel(TimerId timer) override { executor_.cancel(timer); }
    bool isCurrent() const noexcept override { return executor_.isCurrent(); }
    // Runs what the queue still holds, the server's stop among it; answers as
    // `ends` says.
    bool stop(std::chrono::milliseconds) override {
        ++stops_;
        executor_.runDue();
        return ends;
    }

    bool ends = true;

private:
    ManualExecutor& executor_;
    int& stops_;
};

// The limits of the ledgers under test: small, so that each reservation is
// quick and the capacity limit is within reach.
struct LedgerLimits {
    std::int64_t maximumEntries = 64;
    std::int64_t bitCount = 8192;
    std::int64_t hashCount = 3;
    std::int64_t maximumInsertions = 256;
};

inline const BridgeIdentity testIdentity{
    "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9", "Stage Computer"};

// A coordinator over a real ledger and real preferences in a temporary folder,
// a recording MIDI system and a server on fake listeners.
class CoordinatorFixture : public ::testing::Test {
protected:
    CoordinatorFixture() {
        preferences = std::make_shared<BridgePreferences>(std::make_unique<JsonFilePreferenceStore>(
            folder.path() / "config" / "preferences.json", [](const std::string&) {}));
    }

    std::filesystem::path ledgerFile() const {
        return folder.path() / "data" / "TessaroBridge" / "command-ledger.json";
    }

    std::unique_ptr<CommandLedger> makeLedger() const {
        return std::make_unique<CommandLedger>(
            ledgerFile(), std::make_shared<PosixLedgerFileSystem>(), limits.maximumEntries,
            limits.bitCount, limits.hashCount, limits.maximumInsertions);
    }

    // The test variant of the program's parts: the identity above, a recording
    // MIDI system, no keeper of MIDI destinations unless a test gives one, the
    // ledger in the temporary folder, and a server on fake listeners whose queue
    // is the main executor.
    BridgeParts parts() {
        auto madeQueue = std::make_unique<ManualServerQueue>(main, serverQueueStops);
        serverQueue = madeQueue.get();
        auto madeTransport = std::make_unique<FakeTcpTransport>(main);
        transport = madeTransport.get();
        auto source =
            std::make_unique<VirtualMIDISource>(makeMIDISystem(), midiUniqueID(identity.id));
        auto destinations = makeMIDIDestinations();
        if (destinations) {
            destinations->keeper().sourceOpened(std::string(source->systemName()),
                                                source->endpointAddress());
        }
        return BridgeParts{
            main,
            logSink,
            nullptr,
            std::nullopt,
            identity,
            std::make_unique<OSCForwarder>(),
            std::make_unique<OSCBackupSender>(std::make_shared<SystemDatagramNetwork>()),
            std::move(source),
            std::move(destinations),
            makeLedger(),
            std::move(madeQueue),
            std::make_unique<ManualServerQueue>(main, midiOpenerStops),
            std::move(madeTransport),
            nullptr,
            std::make_unique<BonjourPublisher>(
                main, nullptr, std::make_unique<PortRecordingRegistrar>(publishedPorts))};
    }

    // Work left on the executor may hold a server, which posts to the executor
    // when it goes: run it while the executor is still there.
    void TearDown() override { main.runDue(); }

    std::shared_ptr<BridgeCoordinator> makeCoordinator() {
        return BridgeCoordinator::create(preferences, parts());
    }

    TemporaryFolder folder;
    ManualExecutor main;
    std::shared_ptr<RecordingLogSink> logSink = std::make_shared<RecordingLogSink>();
    std::shared_ptr<MIDIRecord> midi = std::make_shared<MIDIRecord>();
    // The recording MIDI system unless a test gives its own.
    std::function<std::unique_ptr<MIDISystem>()> makeMIDISystem = [record = midi] {
        return std::make_unique<RecordingMIDISystem>(record);
    };
    // None unless a test gives its own.
    std::function<std::unique_ptr<MIDIDestinations>()> makeMIDIDestinations = [] {
        return std::unique_ptr<MIDIDestinations>();
    };
    std::shared_ptr<BridgePreferences> preferences;
    BridgeIdentity identity = testIdentity;
    LedgerLimits limits;
    // The server's surroundings, owned by the coordinator made last.
    ManualServerQueue* serverQueue = nullptr;
    // The MIDI opener is the main executor too.
    int midiOpenerStops = 0;
    FakeTcpTransport* transport = nullptr;
    std::shared_ptr<std::vector<std::uint16_t>> publishedPorts =
        std::make_shared<std::vector<std::uint16_t>>();
    int serverQueueStops = 0;
};

inline TessaroBridgeCommand midiCommand(std::vector<std::uint8_t> bytes = {0x90, 60, 100},
                                        Uuid id = Uuid::random()) {
    return TessaroBridgeCommand{id, TessaroBridgePayload::midi(std::move(bytes))};
}

inline TessaroBridgeCommand oscCommand(std::string address, Uuid id = Uuid::random()) {
    return TessaroBridgeCommand{id, TessaroBridgePayload::osc(std::move(address))};
}

} // namespace varnello::testing
