#include "outputs/OSCBackupLink.h"

#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>

namespace varnello {

namespace {

bool sameDestination(const DatagramDestination& a, const DatagramDestination& b) noexcept {
    return a.family == b.family && a.socketType == b.socketType && a.protocol == b.protocol &&
           a.addressLength == b.addressLength &&
           std::memcmp(&a.address, &b.address, a.addressLength) == 0;
}

bool sameEntries(const std::vector<DatagramDestination>& a,
                 const std::vector<DatagramDestination>& b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameDestination);
}

} // namespace

// The addresses a lookup found and the socket connected to the first that took
// one; no socket (-1) when none did. Closes the socket when the last holder
// lets go, which may be the lookup thread or the sending context.
struct OSCBackupLink::Connection {
    std::shared_ptr<DatagramNetwork> network;
    std::vector<DatagramDestination> entries;
    DatagramDestination target;
    int socket = -1;
    int connectError = 0; // when socket is -1

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (socket >= 0) {
            network->closeSocket(socket);
        }
    }
};

// What the lookup thread and the link share. Outlives the link when the thread
// was let go inside a lookup.
struct OSCBackupLink::Shared {
    // Between lookups (waiting), inside one (lookingUp), or told to end (stopped).
    enum class Phase { waiting, lookingUp, stopped };

    Shared(OSCBackupDestination destination_, std::shared_ptr<DatagramNetwork> network_,
           StateHandler onStateChange_, OSCBackupTiming timing_)
        : destination(std::move(destination_)), port(std::to_string(destination.port)),
          network(std::move(network_)), timing(timing_), onStateChange(std::move(onStateChange_)) {}

    // mutex held.
    void changeState(OSCBackupState next) {
        if (next == state) {
            return;
        }
        state = std::move(next);
        if (onStateChange) {
            onStateChange(destination, state);
        }
    }

    const OSCBackupDestination destination;
    const std::string port;
    const std::shared_ptr<DatagramNetwork> network;
    const OSCBackupTiming timing;

    mutable std::mutex mutex;
    std::condition_variable wakeUp;
    StateHandler onStateChange; // emptied by stop
    Phase phase = Phase::waiting;
    bool lookUpSoon = false;
    std::shared_ptr<const Connection> connection;
    std::uint64_t connectionGeneration = 0;
    OSCBackupState state = OSCBackupState::resolving();
    std::uint64_t sentCount = 0;
    std::uint64_t failedCount = 0;
    std::uint64_t skippedCount = 0;
};

namespace {

enum class LookupOutcome { notFound, unchanged, found };

} // namespace

OSCBackupLink::OSCBackupLink(OSCBackupDestination destination,
                             std::shared_ptr<DatagramNetwork> network, StateHandler onStateChange,
                             OSCBackupTiming timing)
    : shared_(std::make_shared<Shared>(std::move(destination), std::move(network),
                                       std::move(onStateChange), timing)) {
    thread_ = std::thread([shared = shared_] { runLookups(shared); });
}

OSCBackupLink::~OSCBackupLink() {
    stop();
}

void OSCBackupLink::stop() noexcept {
    bool insideLookup = false;
    {
        std::lock_guard lock(shared_->mutex);
        insideLookup = shared_->phase == Shared::Phase::lookingUp;
        shared_->phase = Shared::Phase::stopped;
        shared_->onStateChange = nullptr;
    }
    shared_->wakeUp.notify_all();
    if (!thread_.joinable()) {
        return;
    }
    // A lookup may never return (a resolver that does not answer); the thread
    // owns what it touches and ends by itself when it does.
    if (insideLookup) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void OSCBackupLink::runLookups(const std::shared_ptr<Shared>& shared) {
    ::pthread_setname_np(::pthread_self(), "VarnelloBackup");
    Shared& s = *shared;
    std::unique_lock lock(s.mutex);
    while (s.phase != Shared::Phase::stopped) {
        s.phase = Shared::Phase::lookingUp;
        s.lookUpSoon = false;
        std::shared_ptr<const Connection> current = s.connection;
        lock.unlock();

        const auto started = std::chrono::steady_clock::now();
        LookupOutcome outcome = LookupOutcome::notFound;
        std::shared_ptr<Connection> found;
        if (auto entries = s.network->resolve(s.destination.host, s.port)) {
            if (current && current->socket >= 0 && sameEntries(current->entries, *entries)) {
                // The same addresses: the open socket, and what it reports, stay.
                outcome = LookupOutcome::unchanged;
            } else {
                outcome = LookupOutcome::found;
                found = std::make_shared<Connection>();
                found->network = s.network;
                found->entries = std::move(*entries);
                for (const DatagramDestination& entry : found->entries) {
                    const int socket = s.network->openConnectedSocket(entry);
                    if (socket >= 0) {
                        found->target = entry;
                        found->socket = socket;
                        break;
                    }
                    found->connectError = -socket;
                }
            }
        }
        current.reset();

        lock.lock();
        if (s.phase == Shared::Phase::stopped) {
            break;
        }
        s.phase = Shared::Phase::waiting;
        switch (outcome) {
        case LookupOutcome::notFound:
            // A host that stops answering keeps its last address: cues still go there.
            if (!s.connection || s.connection->socket < 0) {
                s.connection.reset();
                ++s.connectionGeneration;
                s.changeState(OSCBackupState::notResolved(s.destination.host));
            }
            break;
        case LookupOutcome::unchanged:
            break;
        case LookupOutcome::found:
            if (found->socket < 0) {
                s.changeState(OSCBackupState::sendFailed(found->connectError));
            } else if (!s.state.isFailing() ||
                       s.state.kind() == OSCBackupState::Case::notResolved) {
                // A refusal is cleared only by a send that succeeds.
                s.changeState(OSCBackupState::sending());
            }
            s.connection = std::move(found);
            ++s.connectionGeneration;
            break;
        }

        s.wakeUp.wait_for(lock, s.timing.refreshInterval,
                          [&s] { return s.phase == Shared::Phase::stopped || s.lookUpSoon; });
        s.wakeUp.wait_until(lock, started + s.timing.retryGap,
                            [&s] { return s.phase == Shared::Phase::stopped; });
    }
}

void OSCBackupLink::send(std::span<const std::uint8_t> datagram) noexcept {
    Shared& s = *shared_;
    {
        std::lock_guard lock(s.mutex);
        if (connectionGeneration_ != s.connectionGeneration) {
            connection_ = s.connection;
            connectionGeneration_ = s.connectionGeneration;
        }
        if (!connection_ || connection_->socket < 0) {
            ++s.skippedCount;
            return;
        }
    }
    const auto whole = static_cast<long>(datagram.size());
    const auto attempt = [&] {
        const long sent = s.network->sendTo(connection_->socket, datagram, connection_->target);
        // A datagram that left in part is as lost as one refused.
        return sent == whole ? 0 : sent < 0 ? static_cast<int>(-sent) : EMSGSIZE;
    };
    const int firstError = attempt();
    const int retryError = firstError == 0 ? 0 : attempt();

    std::lock_guard lock(s.mutex);
    if (retryError == 0) {
        ++s.sentCount;
    } else {
        ++s.failedCount;
    }
    if (firstError == 0) {
        s.changeState(OSCBackupState::sending());
        return;
    }
    s.changeState(OSCBackupState::sendFailed(retryError != 0 ? retryError : firstError));
    // The host may have moved.
    s.lookUpSoon = true;
    s.wakeUp.notify_all();
}

OSCBackupStatus OSCBackupLink::status() const {
    std::lock_guard lock(shared_->mutex);
    return OSCBackupStatus{shared_->destination, shared_->state, shared_->sentCount,
                           shared_->failedCount, shared_->skippedCount};
}

const OSCBackupDestination& OSCBackupLink::destination() const noexcept {
    return shared_->destination;
}

} // namespace varnello
