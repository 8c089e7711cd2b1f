/*
 * Looks up the services of one DNS-SD type through avahi-daemon and returns those resolved within
 * a time limit. browseHelpers() runs a poll loop on the calling thread, and the Avahi callbacks
 * run from inside it, so the Browse they share needs no lock. Each service that onBrowse() hears
 * of starts a resolver, and onResolved() turns its answer into a FoundService. The loop ends once
 * the first round of announcements is over and no resolver is pending, or on failure or timeout.
 */
#include "dns_sd_browser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>

#include <memory>
#include <string>

#include "protocol/wire.h"

namespace kestrovane::remote {

namespace {

// The callbacks get this as userdata. poll and client are borrowed from the unique_ptrs in
// browseHelpers(), and a non-empty failure stops the loop.
struct Browse {
    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    int pendingResolvers = 0;
    bool allForNow = false;
    std::string failure;
    std::vector<FoundService> found;
};

// Runs once per resolver, for success and failure alike. It frees the resolver and lowers the
// count in both cases; missing that on one path would keep the loop waiting until the deadline.
void onResolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char* name,
                const char*, const char*, const char* host, const AvahiAddress* address, uint16_t port,
                AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto& b = *static_cast<Browse*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
        FoundService s;
        s.name = name != nullptr ? name : "";
        s.host = host != nullptr ? host : "";
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        s.address = text;
        s.port = port;
        std::vector<std::string> entries;
        for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
            // TXT entries carry their own length and may contain zero bytes, so they are copied by
            // size and not as C strings.
            entries.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                                 avahi_string_list_get_size(l));
        }
        s.txt = parseTxt(entries);
        b.found.push_back(std::move(s));
    }
    // A failed resolution (the instance vanished meanwhile) is simply not listed.
    avahi_service_resolver_free(r);
    --b.pendingResolvers;
}

void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
              const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto& b = *static_cast<Browse*>(userdata);
    switch (event) {
        case AVAHI_BROWSER_NEW:
            // Resolves on the interface and protocol where the service was seen, so one announced
            // on two interfaces is resolved, and listed, twice.
            if (avahi_service_resolver_new(b.client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                           AvahiLookupFlags(0), onResolved, &b) != nullptr) {
                // Counted only if the resolver was created, since otherwise no callback would come
                // to lower the count again.
                ++b.pendingResolvers;
            }
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
            // Not the end by itself: resolvers started earlier may still be waiting for their
            // answers.
            b.allForNow = true;
            break;
        case AVAHI_BROWSER_FAILURE:
            b.failure = avahi_strerror(avahi_client_errno(b.client));
            break;
        case AVAHI_BROWSER_REMOVE:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
    }
}

}  // namespace

std::vector<FoundService> browseHelpers(std::chrono::milliseconds limit) {
    // Declared before the client so that it outlives it: resolvers freed with the client hold a
    // pointer to it. For the same reason poll comes before client, which must be freed while its
    // poll still exists.
    Browse b;
    std::unique_ptr<AvahiSimplePoll, decltype(&avahi_simple_poll_free)> poll(avahi_simple_poll_new(),
                                                                             avahi_simple_poll_free);
    if (!poll) throw BrowseError("cannot set up the DNS-SD poll");
    b.poll = poll.get();
    int error = 0;
    // No AVAHI_CLIENT_NO_FAIL: when the daemon is not there, say so at once rather than wait for it.
    std::unique_ptr<AvahiClient, decltype(&avahi_client_free)> client(
        avahi_client_new(avahi_simple_poll_get(b.poll), AvahiClientFlags(0), nullptr, nullptr, &error),
        avahi_client_free);
    if (!client) throw BrowseError(std::string("cannot reach avahi-daemon: ") + avahi_strerror(error));
    b.client = client.get();

    const std::string type(Wire::serviceType);
    AvahiServiceBrowser* browser = avahi_service_browser_new(b.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                             type.c_str(), nullptr, AvahiLookupFlags(0), onBrowse, &b);
    if (browser == nullptr) {
        throw BrowseError(std::string("cannot browse: ") + avahi_strerror(avahi_client_errno(b.client)));
    }

    // Reaching the limit is not an error; what has been resolved by then is returned.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (b.failure.empty()) {
        if (b.allForNow && b.pendingResolvers == 0) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left rounds down to 0 and also stops here, so the wait below is
        // at least 1. A negative wait would block without limit.
        if (left.count() <= 0) break;
        // Wake at least every 100 ms so the deadline holds even when nothing happens.
        const int wait = static_cast<int>(std::min<std::int64_t>(left.count(), 100));
        // Nonzero means that the poll failed or was told to quit, so further rounds would bring
        // nothing.
        if (avahi_simple_poll_iterate(b.poll, wait) != 0) break;
    }
    // Resolvers still running are freed along with the client.
    avahi_service_browser_free(browser);
    // A failure discards the services found so far, so the caller gets either a list or an
    // exception.
    if (!b.failure.empty()) throw BrowseError("browsing failed: " + b.failure);
    return b.found;
}

}  // namespace kestrovane::remote
