#include "advertise/avahi_advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kestrovane {

namespace {

// Which advertisers this thread is currently inside, either because the poll thread is running one of
// their callbacks (it holds the loop lock while doing so) or because a public call took the lock. A call
// made from there, say by an observer, must not take the lock again: it is not recursive.
thread_local std::vector<const void*> tlInside;

class Inside {
public:
    explicit Inside(const void* owner) : owner_(owner) { tlInside.push_back(owner); }
    ~Inside() { tlInside.erase(std::find(tlInside.begin(), tlInside.end(), owner_)); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

    static bool here(const void* owner) { return std::find(tlInside.begin(), tlInside.end(), owner) != tlInside.end(); }

private:
    const void* owner_;
};

// The system bus socket the client library will dial, so that its appearance can be awaited.
std::filesystem::path systemBusSocket() {
    constexpr std::string_view prefix = "unix:path=";
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address != nullptr) {
        std::string_view a(address);
        if (a.starts_with(prefix)) {
            a.remove_prefix(prefix.size());
            return std::filesystem::path(std::string(a.substr(0, a.find_first_of(",;"))));
        }
        if (!a.empty()) return {};  // some other transport: nothing to watch
    }
    return "/run/dbus/system_bus_socket";
}

std::string inQuotes(const std::string& s) {
    return "\"" + s + "\"";
}

}  // namespace

struct AvahiAdvertiser::State {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::optional<ServiceDescription> wanted;
    std::string name;  // the instance name in use; differs from wanted->instanceName after a collision
    std::function<void(const std::string&)> observer;
    std::string lastChange;
    // The daemon's name for this computer, read whenever it runs: asked for from other threads
    // (per request), so it has a lock of its own rather than the loop's.
    mutable std::mutex hostNameMutex;
    std::string hostName;

    void noteHostName(AvahiClient* c) {
        const char* fqdn = avahi_client_get_host_name_fqdn(c);
        std::lock_guard lock(hostNameMutex);
        hostName = fqdn != nullptr ? fqdn : "";
    }

    // Client creation runs our callback before it returns; a failure seen there is dealt with afterwards.
    bool creating = false;
    bool failedWhileCreating = false;

    int inotifyFd = -1;
    AvahiWatch* busWatch = nullptr;
    AvahiTimeout* busRetry = nullptr;
    int busRetriesLeft = 0;
    std::filesystem::path busSocket;

    const AvahiPoll* api() const { return avahi_threaded_poll_get(poll); }

    void report(std::string change) {
        lastChange = change;
        if (!observer) return;
        try {
            observer(change);
        } catch (...) {
            // An observer's failure must not unwind through the C library.
        }
    }

    // ---- client ----

    void connect() {
        busSocket = systemBusSocket();
        const bool socketWasThere = !busSocket.empty() && std::filesystem::exists(busSocket);
        int error = 0;
        creating = true;
        failedWhileCreating = false;
        AvahiClient* c = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &State::clientCallback, this, &error);
        creating = false;
        if (c != nullptr && failedWhileCreating) {
            error = avahi_client_errno(c);
            avahi_client_free(c);
            c = nullptr;
        }
        if (c == nullptr) {
            group = nullptr;
            waitForBus(avahi_strerror(error), socketWasThere);
            return;
        }
        client = c;
    }

    static void clientCallback(AvahiClient* c, AvahiClientState s, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        Inside inside(self);
        self->onClientState(c, s);
    }

    void onClientState(AvahiClient* c, AvahiClientState s) {
        switch (s) {
            case AVAHI_CLIENT_S_RUNNING:
                noteHostName(c);
                report("daemon running");
                if (wanted) {
                    name = wanted->instanceName;  // a fresh daemon may well have the original name free
                    registerService(c);
                }
                break;
            case AVAHI_CLIENT_S_REGISTERING:
            case AVAHI_CLIENT_S_COLLISION:
                // The daemon is (re)establishing its host name; our records return once it runs again.
                if (group != nullptr) avahi_entry_group_reset(group);
                report(s == AVAHI_CLIENT_S_COLLISION ? "host name collision, waiting for the daemon"
                                                     : "daemon registering its host name");
                break;
            case AVAHI_CLIENT_CONNECTING:
                report("daemon not running, waiting for it");
                break;
            case AVAHI_CLIENT_FAILURE: {
                if (creating) {
                    failedWhileCreating = true;
                    return;
                }
                const int error = avahi_client_errno(c);
                report(error == AVAHI_ERR_DISCONNECTED ? "daemon not running (disconnected), waiting for it"
                                                       : std::string("daemon failure: ") + avahi_strerror(error));
                // Freeing the client frees its entry groups too. A new client with NO_FAIL waits for the
                // daemon to come back, which is how a restarted daemon gets our service again.
                group = nullptr;
                avahi_client_free(c);
                if (client == c) client = nullptr;
                connect();
                break;
            }
        }
    }

    // ---- the service ----

    void registerService(AvahiClient* c) {
        if (!wanted) return;
        if (group == nullptr) {
            group = avahi_entry_group_new(c, &State::groupCallback, this);
            if (group == nullptr) {
                report(std::string("registration failed: ") + avahi_strerror(avahi_client_errno(c)));
                return;
            }
        } else {
            avahi_entry_group_reset(group);
        }

        AvahiStringList* txt = nullptr;
        for (const auto& [key, value] : wanted->txt) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());

        // A name already taken by another service of this daemon is refused at once rather than reported
        // later as a collision; move on to the next name in both cases.
        constexpr int maxRenames = 20;
        int result = 0;
        for (int attempt = 0; attempt <= maxRenames; ++attempt) {
            result = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                          static_cast<AvahiPublishFlags>(0), name.c_str(),
                                                          wanted->type.c_str(), nullptr, nullptr, wanted->port, txt);
            if (result != AVAHI_ERR_COLLISION) break;
            rename();
        }
        avahi_string_list_free(txt);
        if (result >= 0) result = avahi_entry_group_commit(group);
        if (result < 0) {
            avahi_entry_group_reset(group);
            report(std::string("registration failed: ") + avahi_strerror(result));
        }
    }

    void rename() {
        char* next = avahi_alternative_service_name(name.c_str());
        name = fitServiceInstanceName(next);
        avahi_free(next);
        report("name collision, renamed to " + inQuotes(name));
    }

    static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState s, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        Inside inside(self);
        self->onGroupState(g, s);
    }

    void onGroupState(AvahiEntryGroup* g, AvahiEntryGroupState s) {
        if (group != nullptr && g != group) return;  // a group already given up
        switch (s) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                if (wanted) {
                    report("registered " + inQuotes(name) + " (" + wanted->type + ", port " +
                           std::to_string(wanted->port) + ")");
                }
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                rename();
                registerService(avahi_entry_group_get_client(g));
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                report(std::string("registration failed: ") +
                       avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
                break;
            case AVAHI_ENTRY_GROUP_REGISTERING:
                report("registering " + inQuotes(name));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
                break;
        }
    }

    // ---- no system bus: wait for its socket to appear ----

    void waitForBus(const std::string& why, bool socketWasThere) {
        const std::filesystem::path dir = busSocket.parent_path();
        if (busSocket.empty() || dir.empty()) {
            report("system bus not available (" + why + "), not advertising");
            return;
        }
        if (inotifyFd < 0) inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd < 0 || inotify_add_watch(inotifyFd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            report("system bus not available (" + why + "), cannot watch " + dir.string() + ", not advertising");
            return;
        }
        if (busWatch == nullptr) busWatch = api()->watch_new(api(), inotifyFd, AVAHI_WATCH_IN, &State::busEvent, this);
        // Retries while the bus comes up would only repeat the same line.
        if (std::string text = "system bus not available (" + why +
                               "), waiting for it; phones can still open the page by its address, and find this "
                               "computer by name once the system D-Bus and avahi-daemon run "
                               "(sudo systemctl start avahi-daemon)";
            text != lastChange) {
            report(std::move(text));
        }
        // The bus may have come up between the failed attempt and the watch.
        if (!socketWasThere && std::filesystem::exists(busSocket)) connect();
    }

    static void busEvent(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        Inside inside(self);
        alignas(inotify_event) std::array<char, 4096> buffer{};
        bool busAppeared = false;
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                inotify_event event{};
                std::copy_n(buffer.data() + at, sizeof event, reinterpret_cast<char*>(&event));
                const char* eventName = buffer.data() + at + sizeof event;
                if (event.len > 0 && self->busSocket.filename() == eventName) busAppeared = true;
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
        if (busAppeared && self->client == nullptr) {
            // The socket file exists a moment before the bus accepts on it: a few close retries cover that.
            self->busRetriesLeft = 10;
            self->tryBus();
        }
    }

    void tryBus() {
        connect();
        if (client != nullptr || busRetriesLeft <= 0) return;
        --busRetriesLeft;
        timeval when{};
        avahi_elapse_time(&when, 200, 0);
        if (busRetry == nullptr) {
            busRetry = api()->timeout_new(api(), &when, &State::busRetryDue, this);
        } else {
            api()->timeout_update(busRetry, &when);
        }
    }

    static void busRetryDue(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        Inside inside(self);
        self->api()->timeout_update(timeout, nullptr);  // one-shot
        if (self->client == nullptr) self->tryBus();
    }

    // ---- locking for calls from other threads ----

    class Lock {
    public:
        explicit Lock(State& s) : poll_(Inside::here(&s) ? nullptr : s.poll), inside_(&s) {
            if (poll_ != nullptr) avahi_threaded_poll_lock(poll_);
        }
        ~Lock() {
            if (poll_ != nullptr) avahi_threaded_poll_unlock(poll_);
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        AvahiThreadedPoll* poll_;
        Inside inside_;
    };
};

AvahiAdvertiser::AvahiAdvertiser() : state_(std::make_unique<State>()) {
    state_->poll = avahi_threaded_poll_new();
    if (state_->poll == nullptr) throw std::runtime_error("cannot create the Avahi event loop");
    {
        // The loop does not run yet, so nothing else touches the state.
        Inside inside(state_.get());
        state_->connect();
    }
    if (avahi_threaded_poll_start(state_->poll) < 0) {
        if (state_->client != nullptr) avahi_client_free(state_->client);
        avahi_threaded_poll_free(state_->poll);
        throw std::runtime_error("cannot start the Avahi event loop thread");
    }
}

AvahiAdvertiser::~AvahiAdvertiser() {
    State& s = *state_;
    avahi_threaded_poll_stop(s.poll);
    // With the loop stopped these calls are ours alone; freeing the group removes the records at the daemon.
    if (s.group != nullptr) avahi_entry_group_free(s.group);
    if (s.client != nullptr) avahi_client_free(s.client);
    if (s.busWatch != nullptr) s.api()->watch_free(s.busWatch);
    if (s.busRetry != nullptr) s.api()->timeout_free(s.busRetry);
    if (s.inotifyFd >= 0) ::close(s.inotifyFd);
    avahi_threaded_poll_free(s.poll);
}

void AvahiAdvertiser::publish(const ServiceDescription& description) {
    State& s = *state_;
    State::Lock lock(s);
    ServiceDescription fitted = description;
    fitted.instanceName = fitServiceInstanceName(description.instanceName);
    const bool same = s.wanted && *s.wanted == fitted && s.group != nullptr &&
                      (avahi_entry_group_get_state(s.group) == AVAHI_ENTRY_GROUP_REGISTERING ||
                       avahi_entry_group_get_state(s.group) == AVAHI_ENTRY_GROUP_ESTABLISHED);
    s.wanted = std::move(fitted);
    if (same) return;  // already registered or being registered: do not make it flicker
    s.name = s.wanted->instanceName;
    if (s.client != nullptr && avahi_client_get_state(s.client) == AVAHI_CLIENT_S_RUNNING) s.registerService(s.client);
}

void AvahiAdvertiser::withdraw() {
    State& s = *state_;
    State::Lock lock(s);
    const bool was = s.wanted.has_value();
    s.wanted.reset();
    if (s.group != nullptr) {
        avahi_entry_group_free(s.group);
        s.group = nullptr;
    }
    if (was) s.report("withdrawn");
}

std::string AvahiAdvertiser::hostName() const {
    std::lock_guard lock(state_->hostNameMutex);
    return state_->hostName;
}

void AvahiAdvertiser::setObserver(std::function<void(const std::string&)> observer) {
    State& s = *state_;
    State::Lock lock(s);
    s.observer = std::move(observer);
    // Tell a new observer where things stand, so the state reached before it came is not lost.
    if (!s.lastChange.empty()) s.report(s.lastChange);
}

}  // namespace kestrovane
