/*
 * Asks avahi-daemon once whether it answers and, optionally, which services of one type it knows,
 * using a private simple poll run on the calling thread. The browser callback starts one resolver
 * for each new service. Each resolver callback adds the resolved name, port and TXT map to a
 * shared Browse record and counts down the resolvers still out. browseDnsServices iterates the
 * poll until the daemon has listed everything for now and every resolver has answered, a browse
 * failure is seen, or the time limit runs out, then moves what was gathered into the answer.
 */
#include "server/AvahiServiceBrowser.h"

#include <algorithm>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <memory>

namespace varnello {

namespace {

using Clock = std::chrono::steady_clock;

struct SimplePollDeleter {
    void operator()(AvahiSimplePoll* poll) const noexcept { avahi_simple_poll_free(poll); }
};
struct ClientDeleter {
    void operator()(AvahiClient* client) const noexcept { avahi_client_free(client); }
};
struct BrowserDeleter {
    void operator()(AvahiServiceBrowser* browser) const noexcept {
        avahi_service_browser_free(browser);
    }
};

// What the callbacks gather; they run inside avahi_simple_poll_iterate only.
struct Browse {
    AvahiClient* client = nullptr;
    bool allForNow = false;
    int pendingResolvers = 0;
    int failure = 0;
    std::vector<FoundDnsService> services;
};

// Turns a TXT list into a map. A key without a value maps to an empty string, an entry that does
// not split into a pair is skipped, and a repeated key keeps the value of the later entry.
std::map<std::string, std::string> txtEntries(AvahiStringList* list) {
    std::map<std::string, std::string> entries;
    for (AvahiStringList* entry = list; entry != nullptr;
         entry = avahi_string_list_get_next(entry)) {
        char* key = nullptr;
        char* value = nullptr;
        std::size_t size = 0;
        if (avahi_string_list_get_pair(entry, &key, &value, &size) == 0) {
            entries[key] = value != nullptr ? std::string(value, size) : std::string();
            avahi_free(key);
            avahi_free(value);
        }
    }
    return entries;
}

void resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
              const char* name, const char*, const char*, const char*, const AvahiAddress*,
              std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* context) {
    auto& browse = *static_cast<Browse*>(context);
    // Every resolver event, found or failed, counts as one answer, so a failed resolution still
    // lets the wait end.
    --browse.pendingResolvers;
    if (event == AVAHI_RESOLVER_FOUND && name != nullptr) {
        FoundDnsService service{name, port, txtEntries(txt)};
        // A service seen over several interfaces or protocols resolves to equal entries, and only
        // the first is kept.
        if (std::find(browse.services.begin(), browse.services.end(), service) ==
            browse.services.end()) {
            browse.services.push_back(std::move(service));
        }
    }
    avahi_service_resolver_free(resolver);
}

void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
             AvahiLookupResultFlags, void* context) {
    auto& browse = *static_cast<Browse*>(context);
    switch (event) {
    case AVAHI_BROWSER_NEW:
        // Counted only when the resolver was created, since only then will resolved run and count
        // it down.
        if (avahi_service_resolver_new(browse.client, interface, protocol, name, type, domain,
                                       AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0),
                                       &resolved, &browse) != nullptr) {
            ++browse.pendingResolvers;
        }
        return;
    case AVAHI_BROWSER_ALL_FOR_NOW:
        browse.allForNow = true;
        return;
    case AVAHI_BROWSER_FAILURE:
        browse.failure = avahi_client_errno(browse.client);
        return;
    // Removals are not applied: a service that goes away during the browse stays in the answer.
    case AVAHI_BROWSER_REMOVE:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        return;
    }
}

void clientChanged(AvahiClient*, AvahiClientState, void*) {}

} // namespace

DnsServiceBrowse browseDnsServices(const std::optional<std::string>& type,
                                   std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    DnsServiceBrowse answer;
    const std::unique_ptr<AvahiSimplePoll, SimplePollDeleter> poll(avahi_simple_poll_new());
    if (!poll) {
        answer.errorNumber = AVAHI_ERR_NO_MEMORY;
        answer.errorText = avahi_strerror(answer.errorNumber);
        return answer;
    }
    int error = 0;
    // No AVAHI_CLIENT_NO_FAIL: a daemon that is not there is the answer.
    const std::unique_ptr<AvahiClient, ClientDeleter> client(
        avahi_client_new(avahi_simple_poll_get(poll.get()), static_cast<AvahiClientFlags>(0),
                         &clientChanged, nullptr, &error));
    if (!client) {
        // When the client cannot reach a daemon, the result is noDaemon rather than failed.
        answer.outcome = error == AVAHI_ERR_NO_DAEMON ? DnsServiceBrowse::Outcome::noDaemon
                                                      : DnsServiceBrowse::Outcome::failed;
        answer.errorNumber = error;
        answer.errorText = avahi_strerror(error);
        return answer;
    }
    const char* version = avahi_client_get_version_string(client.get());
    answer.daemonVersion = version != nullptr ? version : "";
    answer.outcome = DnsServiceBrowse::Outcome::answered;
    // Without a type the call is only a probe: a daemon that answered gives answered, with its
    // version and no services.
    if (!type) {
        return answer;
    }
    Browse browse;
    browse.client = client.get();
    // The unique_ptrs are destroyed in reverse order, so the browser goes before the client and
    // the client before the poll. browse is declared first and so outlives the browser whose
    // callbacks point at it.
    const std::unique_ptr<AvahiServiceBrowser, BrowserDeleter> browser(
        avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type->c_str(),
                                  nullptr, static_cast<AvahiLookupFlags>(0), &browsed, &browse));
    if (!browser) {
        answer.outcome = DnsServiceBrowse::Outcome::failed;
        answer.errorNumber = avahi_client_errno(client.get());
        answer.errorText = avahi_strerror(answer.errorNumber);
        return answer;
    }
    // Runs until the daemon has listed all services for now and every started resolver has
    // answered, or until a browse failure is recorded.
    while (browse.failure == 0 && !(browse.allForNow && browse.pendingResolvers == 0)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Each iteration waits at most 100 ms, so the deadline is checked at least that often;
        // with 250 ms left the waits are at most 100, 100 and then about 50 ms. Less than 1 ms
        // left truncates to 0 and ends the loop, as does a non-zero return from the iteration.
        if (left.count() <= 0 ||
            avahi_simple_poll_iterate(poll.get(),
                                      static_cast<int>(std::min<long>(left.count(), 100))) != 0) {
            break;
        }
    }
    // On a browse failure the services resolved so far are still returned. When the limit ran out
    // first, the outcome stays answered with a partial list.
    if (browse.failure != 0) {
        answer.outcome = DnsServiceBrowse::Outcome::failed;
        answer.errorNumber = browse.failure;
        answer.errorText = avahi_strerror(browse.failure);
    }
    answer.services = std::move(browse.services);
    return answer;
}

} // namespace varnello
