#include "bridge/BridgeCommandRoad.h"

#include "support/PrefixCharacters.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

namespace varnello {

namespace {

TessaroBridgeAcknowledgement acknowledgement(const Uuid& commandID, TessaroBridgeAckStatus status,
                                             std::optional<std::string> detail) {
    return TessaroBridgeAcknowledgement{commandID, status, std::move(detail)};
}

// The cut needs ICU; should it fail, a whole detail is still better than none.
std::string cutDetail(std::string_view detail) noexcept {
    try {
        return prefixCharacters(detail, maximumDetailCharacters);
    } catch (const std::exception&) {
        return std::string(detail.substr(0, maximumDetailCharacters));
    }
}

} // namespace

BridgeCommandRoad::BridgeCommandRoad(std::shared_ptr<BridgePreferences> preferences,
                                     std::unique_ptr<OSCForwarder> oscForwarder,
                                     std::unique_ptr<OSCBackupSender> oscBackups,
                                     std::unique_ptr<VirtualMIDISource> midiSource,
                                     std::unique_ptr<CommandLedger> ledger,
                                     std::chrono::milliseconds hold)
    : preferences_(std::move(preferences)), oscForwarder_(std::move(oscForwarder)),
      oscBackups_(std::move(oscBackups)), midiSource_(std::move(midiSource)),
      ledger_(std::move(ledger)), maximumInsertions_(ledger_->tombstones().maximumInsertions()),
      insertionCount_(ledger_->tombstones().insertionCount()), hold_(hold) {}

void BridgeCommandRoad::runOn(Executor& serverQueue) {
    assert(queue_ == nullptr);
    queue_ = &serverQueue;
    oscBackups_->sendOn(serverQueue);
}

LedgerFill BridgeCommandRoad::ledgerFill() const noexcept {
    return LedgerFill{insertionCount_.load(std::memory_order_relaxed), maximumInsertions_};
}

TessaroBridgeAcknowledgement BridgeCommandRoad::rejected(const Uuid& commandID,
                                                         std::string_view detail) noexcept {
    return acknowledgement(commandID, TessaroBridgeAckStatus::rejected, cutDetail(detail));
}

void BridgeCommandRoad::assertOnQueue() const noexcept {
    assert(queue_ == nullptr || queue_->isCurrent());
}

void BridgeCommandRoad::reportTo(std::shared_ptr<BridgeEventStream> events) {
    assert(!events_);
    events_ = std::move(events);
}

void BridgeCommandRoad::enqueue(const TessaroBridgeCommand& command, Completion completion,
                                std::shared_ptr<const CommandOrigin> origin) {
    std::optional<Watch> watch;
    if (events_ && events_->wanted()) {
        watch = Watch{std::move(origin), events_->now()};
    }
    pending_.push_back(Pending{command, std::move(completion), std::move(watch)});
}

void BridgeCommandRoad::submit(const TessaroBridgeCommand& command, Completion completion) {
    submitFrom(nullptr, command, std::move(completion));
}

void BridgeCommandRoad::submitFrom(std::shared_ptr<const CommandOrigin> origin,
                                   const TessaroBridgeCommand& command, Completion completion) {
    assert(queue_ != nullptr);
    assertOnQueue();
    enqueue(command, std::move(completion), std::move(origin));
    switch (batchState_) {
    case BatchState::idle:
        postBatch();
        return;
    case BatchState::holding:
        if (pending_.size() >= awaitedCommands_) {
            postBatch();
        }
        return;
    case BatchState::posted:
        return;
    }
}

std::vector<TessaroBridgeAcknowledgement>
BridgeCommandRoad::carry(std::span<const TessaroBridgeCommand> commands) noexcept {
    assertOnQueue();
    std::vector<TessaroBridgeAcknowledgement> answers(commands.size());
    std::size_t unanswered = commands.size();
    for (std::size_t i = 0; i < commands.size(); ++i) {
        enqueue(
            commands[i],
            [&answers, &unanswered, i](const TessaroBridgeAcknowledgement& answer) {
                answers[i] = answer;
                --unanswered;
            },
            nullptr);
    }
    // Those that waited before go first, as they would have at the next turn.
    while (unanswered > 0) {
        runBatch();
    }
    return answers;
}

void BridgeCommandRoad::postBatch() {
    batchState_ = BatchState::posted;
    queue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->batchState_ = BatchState::idle;
            self->runBatch();
        }
    });
}

// A batch is every command waiting, up to maximumBatchSize, in the order they
// came: all of it is reserved with one save of each ledger file, then executed
// one command after another, then recorded with one save, and only then
// answered; a MIDI command's answer also waits for its output to take it (see
// reserveExecuteRecord). A stage full of iPads so waits for the disk once per
// batch instead of each iPad behind all the others, and every answer is what
// the command would have got alone.
void BridgeCommandRoad::runBatch() {
    assertOnQueue();
    const std::size_t count = std::min(pending_.size(), maximumBatchSize);
    if (count == 0) {
        return;
    }
    std::vector<TessaroBridgeCommand> commands;
    std::vector<Completion> completions;
    // One entry per command once any of them is watched; none otherwise, and
    // then nothing of the watching costs anything.
    std::vector<std::optional<Watch>> watches;
    commands.reserve(count);
    completions.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Pending& next = pending_.front();
        if (next.watch) {
            watches.resize(count);
            watches[i] = std::move(next.watch);
        }
        commands.push_back(std::move(next.command));
        completions.push_back(std::move(next.completion));
        pending_.pop_front();
    }
    const bool timed = !watches.empty();
    BatchAnswers batch = answerBatch(commands, timed);
    // Each answer goes as soon as it is final: those waiting for a MIDI output
    // to take their command or for an earlier occurrence hold up no other. A
    // completion may submit again; that command joins whatever is left.
    std::vector<bool> held(count, false);
    for (const Delivery& waiting : batch.deliveries) {
        held[waiting.position] = true;
    }
    for (const std::size_t repeat : batch.repeats) {
        held[repeat] = true;
    }
    // When each answer was handed over: the clock is read once for those that go
    // together.
    std::vector<SteadyTime> answeredAt(timed ? count : 0);
    SteadyTime handedAt{};
    const auto handOver = [&] {
        if (timed) {
            handedAt = events_->now().steady;
        }
    };
    const auto complete = [&](std::size_t i) {
        if (timed) {
            answeredAt[i] = handedAt;
        }
        if (completions[i]) {
            completions[i](batch.answers[i]);
        }
    };
    handOver();
    for (std::size_t i = 0; i < count; ++i) {
        if (!held[i]) {
            complete(i);
        }
    }
    settleDeliveries(commands, batch);
    if (!batch.deliveries.empty()) {
        handOver();
    }
    for (const Delivery& waiting : batch.deliveries) {
        complete(waiting.position);
    }
    for (const std::size_t repeat : batch.repeats) {
        BatchAnswers alone = answerAlone(commands[repeat], timed);
        batch.answers[repeat] = alone.answers.front();
        if (timed) {
            batch.outputAt[repeat] = alone.outputAt.front();
        }
        handOver();
        complete(repeat);
    }
    noteLedgerFill();
    if (timed) {
        // Told after the answers have gone their way, so that they never wait for it.
        reportAnswered(commands, watches, batch, answeredAt);
    }
    if (queue_ == nullptr || batchState_ == BatchState::posted) {
        return;
    }
    if (!pending_.empty()) {
        // These have waited a whole batch already.
        postBatch();
    } else if (count > 1) {
        openHold(count);
    }
}

// After a batch of several commands that left nothing waiting, the next batch
// waits until as many commands wait, for at most the hold time: iPads answered
// together send their next commands together, and a batch that took only the
// first of them would make the others wait for two saves.
void BridgeCommandRoad::openHold(std::size_t awaited) {
    batchState_ = BatchState::holding;
    awaitedCommands_ = awaited;
    queue_->postAfter(hold_, [weak = weak_from_this(), hold = ++holdNumber_] {
        if (auto self = weak.lock()) {
            self->endHold(hold);
        }
    });
}

void BridgeCommandRoad::endHold(std::uint64_t hold) {
    assertOnQueue();
    if (batchState_ != BatchState::holding || hold != holdNumber_) {
        return;
    }
    batchState_ = BatchState::idle;
    if (!pending_.empty()) {
        postBatch();
    }
}

BridgeCommandRoad::BatchAnswers
BridgeCommandRoad::answerBatch(std::span<const TessaroBridgeCommand> commands, bool timed) {
    BatchAnswers batch;
    batch.answers.resize(commands.size());
    if (timed) {
        batch.outputAt.resize(commands.size());
    }
    // Positions of each identifier's first occurrence. One met again in the batch
    // is answered once its first occurrence's outcome is settled, as it would
    // have been one command at a time.
    std::vector<std::size_t> distinct;
    std::unordered_set<Uuid> seen;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        (seen.insert(commands[i].id).second ? distinct : batch.repeats).push_back(i);
    }
    const auto window = static_cast<std::size_t>(ledger_->maximumEntries());
    for (std::size_t start = 0; start < distinct.size(); start += window) {
        reserveExecuteRecord(
            commands, std::span(distinct).subspan(start, std::min(window, distinct.size() - start)),
            batch);
    }
    return batch;
}

BridgeCommandRoad::BatchAnswers BridgeCommandRoad::answerAlone(const TessaroBridgeCommand& command,
                                                               bool timed) {
    const std::span<const TessaroBridgeCommand> alone(&command, 1);
    BatchAnswers batch = answerBatch(alone, timed);
    settleDeliveries(alone, batch);
    return batch;
}

void BridgeCommandRoad::noteLedgerFill() {
    const LedgerFill before = ledgerFill();
    insertionCount_.store(ledger_->tombstones().insertionCount(), std::memory_order_relaxed);
    if (ledgerFill().percent() != before.percent() && onLedgerFillChange) {
        onLedgerFillChange();
    }
}

// A MIDI command is recorded executed as soon as its output has it, and the
// wait for the output to take it (a JACK server's next cycle) runs beside that
// save; should the output not take it, it is recorded failed before it is
// answered. The ledger so keeps executed only for what played; only a crash in
// that wait can leave executed behind for a command that never did.
void BridgeCommandRoad::reserveExecuteRecord(std::span<const TessaroBridgeCommand> commands,
                                             std::span<const std::size_t> positions,
                                             BatchAnswers& batch) {
    std::vector<TessaroBridgeAcknowledgement>& answers = batch.answers;
    std::vector<Uuid> ids;
    ids.reserve(positions.size());
    for (const std::size_t i : positions) {
        ids.push_back(commands[i].id);
    }
    std::vector<CommandReservation> reservations;
    try {
        reservations = ledger_->reserveAll(ids);
    } catch (const std::exception& error) {
        for (const std::size_t i : positions) {
            answers[i] = rejected(commands[i].id, error.what());
        }
        return;
    }

    std::vector<CommandLedgerEntry> outcomes;
    // The position of each outcome's command.
    std::vector<std::size_t> ran;
    const std::size_t deliveriesBefore = batch.deliveries.size();
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const std::size_t i = positions[k];
        const Uuid& id = commands[i].id;
        const CommandReservation& reservation = reservations[k];
        if (reservation.error) {
            answers[i] = rejected(id, reservation.error->what());
        } else if (reservation.earlierState) {
            answers[i] = answerForKnown(id, *reservation.earlierState);
        } else {
            try {
                if (const auto delivery = execute(commands[i].payload);
                    delivery && delivery->ticket != 0) {
                    batch.deliveries.push_back({i, *delivery});
                } else if (!batch.outputAt.empty()) {
                    batch.outputAt[i] = events_->now().steady;
                }
                outcomes.push_back({id, CommandLedgerState::executed});
                answers[i] = acknowledgement(id, TessaroBridgeAckStatus::accepted, std::nullopt);
            } catch (const std::exception& error) {
                outcomes.push_back({id, CommandLedgerState::failed});
                answers[i] = rejected(id, error.what());
            }
            ran.push_back(i);
        }
    }
    if (outcomes.empty()) {
        return;
    }
    try {
        ledger_->recordAll(outcomes);
    } catch (const std::exception& error) {
        // The reason sent is the first failure; a failure to note it is not news.
        for (std::size_t j = 0; j < outcomes.size(); ++j) {
            if (outcomes[j].state == CommandLedgerState::executed) {
                answers[ran[j]] = rejected(outcomes[j].id, error.what());
                outcomes[j].state = CommandLedgerState::failed;
            }
        }
        try {
            ledger_->recordAll(outcomes);
        } catch (const std::exception&) {
        }
        // Answered already: their deliveries are no longer awaited.
        batch.deliveries.resize(deliveriesBefore);
    }
}

void BridgeCommandRoad::settleDeliveries(std::span<const TessaroBridgeCommand> commands,
                                         BatchAnswers& batch) {
    std::vector<CommandLedgerEntry> refused;
    for (const Delivery& waiting : batch.deliveries) {
        try {
            midiSource_->confirm(waiting.delivery);
            if (!batch.outputAt.empty()) {
                batch.outputAt[waiting.position] = events_->now().steady;
            }
        } catch (const std::exception& error) {
            const Uuid& id = commands[waiting.position].id;
            batch.answers[waiting.position] = rejected(id, error.what());
            refused.push_back({id, CommandLedgerState::failed});
        }
    }
    if (refused.empty()) {
        return;
    }
    // Should this save fail, the command stays executed, as after a crash here.
    try {
        ledger_->recordAll(refused);
    } catch (const std::exception&) {
    }
}

void BridgeCommandRoad::reportAnswered(std::vector<TessaroBridgeCommand>& commands,
                                       std::vector<std::optional<Watch>>& watches,
                                       const BatchAnswers& batch,
                                       std::span<const SteadyTime> answeredAt) {
    std::vector<BridgeEvent> events;
    events.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (!watches[i]) {
            continue;
        }
        const Watch& watch = *watches[i];
        const auto& origin = watch.origin;
        const TessaroBridgeAcknowledgement& answer = batch.answers[i];
        const std::optional<SteadyTime>& outputAt = batch.outputAt[i];
        events.push_back(BridgeEvent{
            watch.arrival.wall,
            CommandAnswered{
                origin ? std::optional(origin->connection) : std::nullopt,
                origin ? std::optional(origin->displayName) : std::nullopt, commands[i].id,
                std::move(commands[i].payload), answer.status, answer.detail,
                outputAt ? std::optional(*outputAt - watch.arrival.steady) : std::nullopt,
                answeredAt[i] - watch.arrival.steady}});
    }
    events_->post(std::move(events));
}

TessaroBridgeAcknowledgement BridgeCommandRoad::answerForKnown(const Uuid& commandID,
                                                               CommandLedgerState earlier) {
    switch (earlier) {
    case CommandLedgerState::accepted:
        return rejected(commandID, uncertainDetail);
    case CommandLedgerState::executed:
        return acknowledgement(commandID, TessaroBridgeAckStatus::duplicate,
                               std::string(duplicateDetail));
    case CommandLedgerState::failed:
        return rejected(commandID, failedBeforeDetail);
    }
    // Whatever else a known identifier could hold, running it again is worse.
    return rejected(commandID, uncertainDetail);
}

std::optional<VirtualMIDISource::Delivery>
BridgeCommandRoad::execute(const TessaroBridgePayload& payload) {
    if (const auto* address = payload.oscAddress()) {
        // The backups follow the main destination; its outcome is the command's.
        oscForwarder_->send(*address, preferences_->oscConfiguration(), *oscBackups_);
    } else if (const auto* bytes = payload.midiBytes()) {
        return midiSource_->post(*bytes);
    }
    return std::nullopt;
}

} // namespace varnello
