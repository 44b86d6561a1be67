#include "outputs/VirtualMIDISource.h"

#include "outputs/MIDILibraryMessages.h"
#include "outputs/VirtualMIDISourceError.h"
#include "protocol/TessaroBridgeValidation.h"

#include <cassert>
#include <mutex>
#include <utility>

namespace varnello {
namespace {

constexpr std::string_view sourceName = "Varnello Bridge";
constexpr std::string_view manufacturer = "QV";
constexpr std::string_view model = "Varnello Bridge";
constexpr std::string_view sendOperation = "Send MIDI";

} // namespace

// The MIDI system and what is open in it.
struct VirtualMIDISource::Output {
    explicit Output(std::unique_ptr<MIDISystem> midiSystem) : system(std::move(midiSystem)) {}
    ~Output() { release(); }

    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Throws VirtualMIDISourceError; a failure leaves nothing registered.
    void open(std::uint32_t uniqueID) {
        if (const MIDIStatus status = system->createClient(sourceName, client); status != 0) {
            client = 0;
            throw VirtualMIDISourceError::coreMIDI("Create MIDI client", status);
        }
        if (const MIDIStatus status = system->createSource(client, sourceName, endpoint);
            status != 0) {
            endpoint = 0;
            system->disposeClient(client);
            client = 0;
            throw VirtualMIDISourceError::coreMIDI("Create virtual MIDI source", status);
        }
        // Descriptive only: a system that refuses a property still carries the MIDI.
        system->setStringProperty(endpoint, MIDIStringProperty::manufacturer, manufacturer);
        system->setStringProperty(endpoint, MIDIStringProperty::model, model);
        system->setIntegerProperty(endpoint, MIDIIntegerProperty::uniqueID,
                                   static_cast<std::int32_t>(uniqueID));
    }

    void release() noexcept {
        if (endpoint != 0) {
            system->disposeEndpoint(endpoint);
            endpoint = 0;
        }
        if (client != 0) {
            system->disposeClient(client);
            client = 0;
        }
    }

    std::unique_ptr<MIDISystem> system;
    MIDIClientRef client = 0;
    MIDIEndpointRef endpoint = 0;
};

// The source's state: the output, and the status it leads to. See the class
// comment for which context may touch what.
struct VirtualMIDISource::Shared {
    // The contexts, shared with the MIDI system's loss handler, which runs on
    // the system's own thread: the lock keeps it from posting to a context
    // that stopReopening has let go of.
    struct Contexts {
        using Step = void (Shared::*)();

        // Any thread: runs `step` on the queue, or on the opening context after `delay`.
        void toQueue(Step step) { post(&Contexts::queue, std::chrono::milliseconds(0), step); }
        void toOpener(std::chrono::milliseconds delay, Step step) {
            post(&Contexts::opener, delay, step);
        }
        void toQueue(std::function<void(Shared&)> work) {
            std::lock_guard lock(mutex);
            if (queue != nullptr) {
                queue->post([weak = shared, work = std::move(work)] {
                    if (auto self = weak.lock()) {
                        work(*self);
                    }
                });
            }
        }
        bool active() {
            std::lock_guard lock(mutex);
            return queue != nullptr;
        }

        void post(Executor* Contexts::*which, std::chrono::milliseconds delay, Step step) {
            std::lock_guard lock(mutex);
            Executor* context = this->*which;
            if (context == nullptr) {
                return;
            }
            auto work = [weak = shared, step] {
                if (auto self = weak.lock()) {
                    ((*self).*step)();
                }
            };
            if (delay.count() == 0) {
                context->post(std::move(work));
            } else {
                context->postAfter(delay, std::move(work));
            }
        }

        std::mutex mutex;
        Executor* queue = nullptr;
        Executor* opener = nullptr;
        std::weak_ptr<Shared> shared;
    };

    Shared(std::unique_ptr<MIDISystem> system, std::uint32_t id, OpenedHandler opened)
        : output(std::move(system)), uniqueID(id), onOpened(std::move(opened)),
          contexts(std::make_shared<Contexts>()) {}

    void assertOnQueue() const noexcept { assert(owner == nullptr || owner->isCurrent()); }

    // Wherever the output is held: releases what is left of it and opens it
    // afresh. The status that leads to, connected or notOpened.
    MIDIOutputStatus openAgain() {
        output.release();
        MIDIOutputStatus result;
        try {
            output.open(uniqueID);
        } catch (const VirtualMIDISourceError& error) {
            result.systemName = output.system->systemName();
            result.failure = error;
            result.hint = output.system->hintAfterFailure(error.status());
            result.libraryMessages = MIDILibraryMessages::take();
            return result;
        }
        // Whatever the libraries said before belongs to attempts that are over.
        MIDILibraryMessages::take();
        if (onOpened) {
            onOpened(*output.system, output.endpoint);
        }
        result.state = MIDIConnectionState::connected;
        result.systemName = output.system->systemName();
        result.description = output.system->describe(output.endpoint);
        return result;
    }

    // The opening context: one attempt, and the next a second later until one succeeds.
    void attempt() {
        // The bridge is stopping: a client now would only be closed again.
        if (!contexts->active()) {
            return;
        }
        MIDIOutputStatus result = openAgain();
        if (result.state == MIDIConnectionState::connected) {
            contexts->toQueue([result](Shared& self) { self.install(result); });
            return;
        }
        contexts->toQueue([result](Shared& self) { self.noteFailure(result); });
        contexts->toOpener(reopenInterval, &Shared::attempt);
    }

    // The queue: the opened output goes into service, unless it was lost on the way.
    void install(const MIDIOutputStatus& opened) {
        assertOnQueue();
        if (output.system->clientLoss(output.client) != 0) {
            contexts->toOpener(reopenInterval, &Shared::attempt);
            return;
        }
        ++generation;
        setStatus(opened);
    }

    void noteFailure(MIDIOutputStatus failed) {
        assertOnQueue();
        failed.state = status.state;
        setStatus(std::move(failed));
    }

    // The queue. The output is handed to the opening context, which releases
    // the lost client before it tries again: not now, as JACK may still be
    // inside its own callback on this client, and a server that is shutting
    // down fails when its clients vanish under it.
    void lose(MIDIStatus loss) {
        refusal = loss;
        MIDIOutputStatus next;
        next.state = MIDIConnectionState::lost;
        next.systemName = output.system->systemName();
        next.failure = VirtualMIDISourceError::coreMIDI(std::string(sendOperation), loss);
        setStatus(std::move(next));
        contexts->toOpener(reopenInterval, &Shared::attempt);
    }

    // The queue: the MIDI system noticed a lost client by itself, or a send failed.
    void checkClient() {
        assertOnQueue();
        if (status.state != MIDIConnectionState::connected) {
            return;
        }
        if (const MIDIStatus loss = output.system->clientLoss(output.client); loss != 0) {
            lose(loss);
        }
    }

    void setStatus(MIDIOutputStatus next) {
        if (next == status) {
            return;
        }
        status = std::move(next);
        if (onChange) {
            onChange(status);
        }
    }

    [[noreturn]] void refuse(MIDIStatus why) {
        throw VirtualMIDISourceError::coreMIDI(std::string(sendOperation), why);
    }

    Output output;
    const std::uint32_t uniqueID;
    const OpenedHandler onOpened;
    const std::shared_ptr<Contexts> contexts;
    // The queue's, or the creating thread's before reopenOn.
    MIDIOutputStatus status;
    // What sends are refused with while not connected: the status that ended the output.
    MIDIStatus refusal = 0;
    // Counts the outputs put into service, so that a delivery of an earlier one is refused.
    std::uint64_t generation = 0;
    StatusHandler onChange;
    Executor* owner = nullptr;
};

VirtualMIDISource::VirtualMIDISource(std::unique_ptr<MIDISystem> system, std::uint32_t uniqueID,
                                     OpenedHandler onOpened) {
    assert(system);
    shared_ = std::make_shared<Shared>(std::move(system), uniqueID, std::move(onOpened));
    shared_->contexts->shared = shared_;
    shared_->output.system->setLossHandler(
        [contexts = shared_->contexts] { contexts->toQueue(&Shared::checkClient); });
    shared_->status = shared_->openAgain();
    if (shared_->status.failure) {
        shared_->refusal = shared_->status.failure->status();
    }
}

VirtualMIDISource::~VirtualMIDISource() {
    stopReopening();
}

void VirtualMIDISource::reopenOn(Executor& queue, Executor& opener, StatusHandler onChange) {
    assert(shared_->owner == nullptr);
    shared_->owner = &queue;
    shared_->onChange = std::move(onChange);
    const std::shared_ptr<Shared::Contexts>& contexts = shared_->contexts;
    {
        std::lock_guard lock(contexts->mutex);
        contexts->queue = &queue;
        contexts->opener = &opener;
    }
    // A loss before now was either noticed by a send, which could not yet
    // start the attempts, or told by the system to no one.
    if (shared_->status.state == MIDIConnectionState::connected) {
        contexts->toQueue(&Shared::checkClient);
    } else {
        contexts->toOpener(reopenInterval, &Shared::attempt);
    }
}

void VirtualMIDISource::stopReopening() noexcept {
    const std::shared_ptr<Shared::Contexts>& contexts = shared_->contexts;
    std::lock_guard lock(contexts->mutex);
    contexts->queue = nullptr;
    contexts->opener = nullptr;
}

VirtualMIDISource::Delivery VirtualMIDISource::post(std::span<const std::uint8_t> bytes) {
    Shared& shared = *shared_;
    shared.assertOnQueue();
    validateMIDIBytes(bytes);
    if (shared.status.state != MIDIConnectionState::connected) {
        shared.refuse(shared.refusal);
    }
    Output& output = shared.output;
    MIDITicket ticket = 0;
    if (const MIDIStatus status =
            output.system->emit(output.endpoint, output.system->currentHostTime(), bytes, ticket);
        status != 0) {
        shared.checkClient();
        shared.refuse(status);
    }
    return Delivery{ticket, shared.generation};
}

void VirtualMIDISource::confirm(const Delivery& delivery) {
    Shared& shared = *shared_;
    shared.assertOnQueue();
    if (delivery.ticket == 0) {
        return;
    }
    if (shared.status.state != MIDIConnectionState::connected ||
        delivery.generation != shared.generation) {
        shared.refuse(shared.refusal);
    }
    Output& output = shared.output;
    if (const MIDIStatus status = output.system->awaitTaken(output.endpoint, delivery.ticket);
        status != 0) {
        shared.checkClient();
        shared.refuse(status);
    }
}

void VirtualMIDISource::send(std::span<const std::uint8_t> bytes) {
    confirm(post(bytes));
}

const MIDIOutputStatus& VirtualMIDISource::status() const noexcept {
    shared_->assertOnQueue();
    return shared_->status;
}

MIDIClientRef VirtualMIDISource::client() const noexcept {
    return state() == MIDIConnectionState::connected ? shared_->output.client : 0;
}

MIDIEndpointRef VirtualMIDISource::endpoint() const noexcept {
    return state() == MIDIConnectionState::connected ? shared_->output.endpoint : 0;
}

std::string VirtualMIDISource::endpointAddress() const {
    const Shared& shared = *shared_;
    shared.assertOnQueue();
    return shared.status.state == MIDIConnectionState::connected
               ? shared.output.system->endpointAddress(shared.output.endpoint)
               : std::string();
}

} // namespace varnello
