#pragma once

#include "bridge/BridgeEventStream.h"
#include "core/BridgePreferences.h"
#include "ledger/CommandLedger.h"
#include "ledger/LedgerFill.h"
#include "outputs/OSCBackupSender.h"
#include "outputs/OSCForwarder.h"
#include "outputs/VirtualMIDISource.h"
#include "protocol/TessaroBridgeAcknowledgement.h"
#include "protocol/TessaroBridgeCommand.h"
#include "protocol/TessaroBridgeConstants.h"
#include "server/BridgeCommandIntake.h"
#include "support/Executor.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varnello {

// Carries every command from the server to its output and back to an
// acknowledgement, executing each identifier at most once through the ledger.
// It queues the commands that wait, forms them into batches, reserves, executes,
// records and answers; the batching rules are stated at runBatch and
// openHold, beside the code that applies them. Owns the outputs (the OSC
// backups among them) and the ledger.
//
// Must be owned by a std::shared_ptr. Built on the main thread; runOn names the
// server queue before the first command, and from then on only the server queue
// calls it (before runOn, whichever single thread built it), except
// ledgerFill, which any thread may read.
class BridgeCommandRoad final : public BridgeCommandIntake,
                                public std::enable_shared_from_this<BridgeCommandRoad> {
public:
    static constexpr std::string_view uncertainDetail =
        "This command was already received; the earlier execution is uncertain.";
    static constexpr std::string_view duplicateDetail = "This command has already been performed.";
    static constexpr std::string_view failedBeforeDetail =
        "This command failed previously and will not be retried.";
    // Bounds the time a batch holds the queue, and so the wait of whatever
    // else is due there.
    static constexpr std::size_t maximumBatchSize = 64;
    static constexpr std::chrono::milliseconds holdAfterBatch{1};

    // `hold` bounds the wait after a batch of several (openHold); tests lengthen
    // it to tell holds apart on a clock of whole milliseconds.
    BridgeCommandRoad(std::shared_ptr<BridgePreferences> preferences,
                      std::unique_ptr<OSCForwarder> oscForwarder,
                      std::unique_ptr<OSCBackupSender> oscBackups,
                      std::unique_ptr<VirtualMIDISource> midiSource,
                      std::unique_ptr<CommandLedger> ledger,
                      std::chrono::milliseconds hold = holdAfterBatch);

    BridgeCommandRoad(const BridgeCommandRoad&) = delete;
    BridgeCommandRoad& operator=(const BridgeCommandRoad&) = delete;

    // The queue that submitted commands run on. Once, before the first submit.
    void runOn(Executor& serverQueue);
    // Where each answered command is told, as a CommandAnswered event, while the
    // stream is wanted. Once, before the first submit.
    void reportTo(std::shared_ptr<BridgeEventStream> events);

    // The road of every iPad's command: it waits for its batch, at the next turn
    // of the queue or, after a batch of several, a little later (openHold).
    void submit(const TessaroBridgeCommand& command, Completion completion) override;
    void submitFrom(std::shared_ptr<const CommandOrigin> origin,
                    const TessaroBridgeCommand& command, Completion completion) override;

    // The same road, answered within the call: the commands join those waiting,
    // and batches run until they are answered. One acknowledgement per command, in
    // their order. Nothing escapes: every failure is a rejected acknowledgement.
    std::vector<TessaroBridgeAcknowledgement>
    carry(std::span<const TessaroBridgeCommand> commands) noexcept;

    std::size_t pendingCount() const noexcept { return pending_.size(); }

    // For reopening a lost MIDI output on the server queue.
    VirtualMIDISource& midiSource() noexcept { return *midiSource_; }
    // Where OSC cues go after the main destination; given its destinations on the
    // main thread.
    OSCBackupSender& oscBackups() noexcept { return *oscBackups_; }
    const OSCBackupSender& oscBackups() const noexcept { return *oscBackups_; }

    // How full the ledger's tombstone filter is now. Any thread.
    LedgerFill ledgerFill() const noexcept;

    // Called after a batch whenever the fill's whole percent changed. Set before
    // the first command.
    std::function<void()> onLedgerFillChange;

    // A rejection whose detail is cut to the wire's maximumDetailCharacters.
    static TessaroBridgeAcknowledgement rejected(const Uuid& commandID,
                                                 std::string_view detail) noexcept;

private:
    using SteadyTime = std::chrono::steady_clock::time_point;
    // What the event of a watched command needs beyond its answer.
    struct Watch {
        std::shared_ptr<const CommandOrigin> origin;
        BridgeEventStream::Instant arrival;
    };
    struct Pending {
        TessaroBridgeCommand command;
        Completion completion;
        // Set when someone watched as the command arrived.
        std::optional<Watch> watch;
    };

    // A MIDI command recorded executed whose output has not yet taken it.
    struct Delivery {
        std::size_t position;
        VirtualMIDISource::Delivery delivery;
    };

    // A batch's answers, by position, and what they still wait for: the MIDI
    // outputs' taking of their commands, and the repeats of identifiers met
    // earlier in the batch, answered once their first occurrence is settled.
    struct BatchAnswers {
        std::vector<TessaroBridgeAcknowledgement> answers;
        std::vector<Delivery> deliveries;
        std::vector<std::size_t> repeats;
        // Empty, or, for a timed batch, when each command's output went out (or
        // was taken, for a MIDI output that confirms it); absent when none did.
        std::vector<std::optional<SteadyTime>> outputAt;
    };

    // Whether a batch is due. `holding`: after a batch of several, the next one
    // waits for awaitedCommands_ commands, or for the hold's timer.
    enum class BatchState { idle, posted, holding };

    void postBatch();
    void runBatch();
    void openHold(std::size_t awaited);
    void endHold(std::uint64_t hold);
    void enqueue(const TessaroBridgeCommand& command, Completion completion,
                 std::shared_ptr<const CommandOrigin> origin);
    // With `timed`, the answers come with the time of each output.
    BatchAnswers answerBatch(std::span<const TessaroBridgeCommand> commands, bool timed);
    // The commands at `positions`: distinct identifiers, at most the ledger's
    // window. Their answers, and their output times, go to the same positions.
    void reserveExecuteRecord(std::span<const TessaroBridgeCommand> commands,
                              std::span<const std::size_t> positions, BatchAnswers& batch);
    // Waits for each delivery; one that was not taken is answered with why and
    // recorded failed.
    void settleDeliveries(std::span<const TessaroBridgeCommand> commands, BatchAnswers& batch);
    // The answer to a command alone, settled.
    BatchAnswers answerAlone(const TessaroBridgeCommand& command, bool timed);
    void reportAnswered(std::vector<TessaroBridgeCommand>& commands,
                        std::vector<std::optional<Watch>>& watches, const BatchAnswers& batch,
                        std::span<const SteadyTime> answeredAt);
    // The MIDI delivery to wait for, if any.
    std::optional<VirtualMIDISource::Delivery> execute(const TessaroBridgePayload& payload);
    void noteLedgerFill();
    static TessaroBridgeAcknowledgement answerForKnown(const Uuid& commandID,
                                                       CommandLedgerState earlier);
    void assertOnQueue() const noexcept;

    std::shared_ptr<BridgePreferences> preferences_;
    std::unique_ptr<OSCForwarder> oscForwarder_;
    std::unique_ptr<OSCBackupSender> oscBackups_;
    std::unique_ptr<VirtualMIDISource> midiSource_;
    std::unique_ptr<CommandLedger> ledger_;
    std::int64_t maximumInsertions_;
    std::atomic<std::int64_t> insertionCount_;
    std::shared_ptr<BridgeEventStream> events_;

    Executor* queue_ = nullptr;
    std::deque<Pending> pending_;
    BatchState batchState_ = BatchState::idle;
    std::chrono::milliseconds hold_;
    std::size_t awaitedCommands_ = 0;
    // Numbers each hold, so that the timer of one that ended early (enough
    // commands came) cannot end a later one.
    std::uint64_t holdNumber_ = 0;
};

} // namespace varnello
