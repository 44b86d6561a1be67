/*
 * Publishes one DNS-SD service through avahi-daemon from a threaded Avahi poll and keeps it
 * published across daemon restarts and name collisions. Main-thread calls take the poll lock
 * before touching the client or entry group. The Avahi callbacks run on the poll thread and only
 * post a hop to the main thread that carries a generation number. The handlers drop any hop whose
 * generation is no longer current or that arrives after the registrar is gone. Results reach the
 * user's handlers through posted calls.
 */
#include "server/AvahiServiceRegistrar.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <cassert>

namespace varnello {

namespace {

// Avahi takes the service type without the root's trailing dot.
std::string avahiServiceType(const std::string& type) {
    // "_x._tcp." becomes "_x._tcp"; an empty string or one without the trailing dot is returned as
    // it is.
    if (!type.empty() && type.back() == '.') {
        return type.substr(0, type.size() - 1);
    }
    return type;
}

std::string alternativeName(const std::string& name) {
    char* alternative = avahi_alternative_service_name(name.c_str());
    std::string result = alternative ? alternative : name + " #2";
    avahi_free(alternative);
    return result;
}

AvahiStringListPtr txtList(const DnsTxtRecord& txt) {
    AvahiStringList* list = nullptr;
    for (const auto& [key, value] : txt) {
        // Values are added with their byte length, so they may contain any bytes; an empty record
        // gives a null list.
        list = avahi_string_list_add_pair_arbitrary(
            list, key.c_str(), reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    }
    return AvahiStringListPtr(list);
}

// Collisions with our own other services are renamed at once; a bound keeps a
// daemon that refuses every name from holding us here.
constexpr int maximumLocalRenames = 100;

} // namespace

AvahiServiceRegistrar::AvahiServiceRegistrar(Executor& mainThread)
    : mainThread_(mainThread), alive_(std::make_shared<bool>(true)) {}

AvahiServiceRegistrar::~AvahiServiceRegistrar() {
    if (poll_) {
        // No callback runs once the poll's thread has ended.
        avahi_threaded_poll_stop(poll_.get());
    }
    // The group is freed before the client it was made from, and only after the poll thread has
    // stopped.
    group_.reset();
    client_.reset();
}

void AvahiServiceRegistrar::setHandlers(Handlers handlers) {
    assert(mainThread_.isCurrent());
    handlers_ = std::move(handlers);
}

void AvahiServiceRegistrar::publish(const DnsServiceAdvertisement& advertisement) {
    assert(mainThread_.isCurrent());
    advertisement_ = advertisement;
    // A new publish starts again from the requested name and drops any rename left from earlier
    // collisions.
    currentName_ = advertisement.name;
    if (!startPoll()) {
        return;
    }
    // The poll thread uses the client and group too, so they are only touched under its lock.
    AvahiPollLock lock(poll_.get());
    if (!client_) {
        connect();
        if (!client_) {
            return;
        }
    }
    dropGroup();
    switch (avahi_client_get_state(client_.get())) {
    case AVAHI_CLIENT_S_RUNNING:
        registerService();
        break;
    case AVAHI_CLIENT_CONNECTING:
        // Published as soon as a daemon appears.
        reportFailure(AVAHI_ERR_NO_DAEMON);
        break;
    default:
        // Published when the daemon is running again.
        break;
    }
}

void AvahiServiceRegistrar::withdraw() {
    assert(mainThread_.isCurrent());
    advertisement_.reset();
    if (!poll_) {
        return;
    }
    AvahiPollLock lock(poll_.get());
    dropGroup();
}

bool AvahiServiceRegistrar::startPoll() {
    if (poll_) {
        return true;
    }
    AvahiThreadedPollPtr poll(avahi_threaded_poll_new());
    // Any failure to create or start the poll is reported as out of memory. Nothing is kept, so
    // the next publish tries again.
    if (!poll || avahi_threaded_poll_start(poll.get()) < 0) {
        reportFailure(AVAHI_ERR_NO_MEMORY);
        return false;
    }
    poll_ = std::move(poll);
    return true;
}

void AvahiServiceRegistrar::connect() {
    // Each client gets a fresh context with the next generation, so state hops still queued from
    // an earlier client are ignored.
    clientContext_ = std::make_unique<CallbackContext>(
        CallbackContext{&mainThread_, alive_, this, ++clientGeneration_});
    int error = 0;
    // With AVAHI_CLIENT_NO_FAIL the client exists even with no daemon, and it waits in the
    // connecting state for one.
    client_.reset(avahi_client_new(avahi_threaded_poll_get(poll_.get()), AVAHI_CLIENT_NO_FAIL,
                                   &AvahiServiceRegistrar::onClientState, clientContext_.get(),
                                   &error));
    if (!client_) {
        reportFailure(error);
    }
}

void AvahiServiceRegistrar::registerService() {
    dropGroup();
    groupContext_ = std::make_unique<CallbackContext>(
        CallbackContext{&mainThread_, alive_, this, ++groupGeneration_});
    group_.reset(avahi_entry_group_new(client_.get(), &AvahiServiceRegistrar::onGroupState,
                                       groupContext_.get()));
    if (!group_) {
        reportFailure(avahi_client_errno(client_.get()));
        return;
    }
    const std::string type = avahiServiceType(advertisement_->type);
    const AvahiStringListPtr txt = txtList(advertisement_->txt);
    int result = AVAHI_ERR_COLLISION;
    // A collision here is with a name already taken in the daemon, so the service is renamed and
    // retried at once, for example "Printer" then "Printer #2". After maximumLocalRenames tries,
    // the last collision is reported as a failure.
    for (int attempt = 0; result == AVAHI_ERR_COLLISION && attempt < maximumLocalRenames;
         ++attempt) {
        result = avahi_entry_group_add_service_strlst(
            group_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            currentName_.c_str(), type.c_str(), nullptr, nullptr, advertisement_->port, txt.get());
        if (result == AVAHI_ERR_COLLISION) {
            currentName_ = alternativeName(currentName_);
        }
    }
    // Only a group whose service was added is committed. Any error drops the group, so no
    // half-built group stays.
    if (result >= 0) {
        result = avahi_entry_group_commit(group_.get());
    }
    if (result < 0) {
        dropGroup();
        reportFailure(result);
    }
}

void AvahiServiceRegistrar::dropGroup() {
    group_.reset();
    groupContext_.reset();
}

void AvahiServiceRegistrar::onClientState(AvahiClient* client, AvahiClientState state,
                                          void* context) {
    const auto* callback = static_cast<const CallbackContext*>(context);
    // The error is read on the poll thread, where the callback runs, and carried to the main
    // thread with the state.
    const int error = state == AVAHI_CLIENT_FAILURE ? avahi_client_errno(client) : 0;
    callback->mainThread->post([alive = callback->alive, owner = callback->owner,
                                generation = callback->generation, state, error] {
        // alive expires when the registrar is destroyed, so a hop posted before then does not
        // reach it.
        if (alive.lock()) {
            owner->handleClientState(generation, state, error);
        }
    });
}

void AvahiServiceRegistrar::onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state,
                                         void* context) {
    const auto* callback = static_cast<const CallbackContext*>(context);
    const int error = state == AVAHI_ENTRY_GROUP_FAILURE
                          ? avahi_client_errno(avahi_entry_group_get_client(group))
                          : 0;
    callback->mainThread->post([alive = callback->alive, owner = callback->owner,
                                generation = callback->generation, state, error] {
        if (alive.lock()) {
            owner->handleGroupState(generation, state, error);
        }
    });
}

void AvahiServiceRegistrar::handleClientState(std::uint64_t generation, AvahiClientState state,
                                              int error) {
    if (generation != clientGeneration_ || !client_) {
        return;
    }
    AvahiPollLock lock(poll_.get());
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        // publish may already have registered while the client was running; a group is built only
        // when none exists.
        if (advertisement_ && !group_) {
            registerService();
        }
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)registered; services follow once running.
        dropGroup();
        break;
    case AVAHI_CLIENT_FAILURE:
        // The failed client is freed. On a disconnect a new client is connected and waits for the
        // daemon to return. Any other error leaves no client until the next publish.
        dropGroup();
        client_.reset();
        if (advertisement_) {
            reportFailure(error);
        }
        if (error == AVAHI_ERR_DISCONNECTED) {
            // The daemon went away: wait for the next one and publish again.
            connect();
        }
        break;
    case AVAHI_CLIENT_CONNECTING:
        break;
    }
}

void AvahiServiceRegistrar::handleGroupState(std::uint64_t generation, AvahiEntryGroupState state,
                                             int error) {
    // Hops from a dropped or replaced group, or arriving after withdraw, are ignored.
    if (generation != groupGeneration_ || !group_ || !advertisement_) {
        return;
    }
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        reportRegistered();
        break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
        AvahiPollLock lock(poll_.get());
        // This collision comes from the network after commit: the next name is tried with a fresh
        // group, which registerService builds after dropping this one.
        currentName_ = alternativeName(currentName_);
        registerService();
        break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE: {
        AvahiPollLock lock(poll_.get());
        dropGroup();
        reportFailure(error);
        break;
    }
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

void AvahiServiceRegistrar::reportRegistered() {
    // The name and type are copied now, so a later rename or publish does not change what this
    // report says.
    mainThread_.post([alive = std::weak_ptr<void>(alive_), this, name = currentName_,
                      type = advertisement_->type] {
        if (alive.lock() && handlers_.onRegistered) {
            handlers_.onRegistered(name, type);
        }
    });
}

void AvahiServiceRegistrar::reportFailure(int avahiError) {
    auto error = DnsServiceError::avahi(avahiError, avahi_strerror(avahiError));
    mainThread_.post([alive = std::weak_ptr<void>(alive_), this, error] {
        if (alive.lock() && handlers_.onFailed) {
            handlers_.onFailed(error);
        }
    });
}

} // namespace varnello
