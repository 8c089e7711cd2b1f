#include "host/pulse_volume.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace kestrovane {

namespace {

// The client library is loaded on first use rather than linked: it brings two dozen libraries
// (sound file codecs, X11, D-Bus) that a machine without a sound server would map and initialise
// for nothing at every start. The header gives the types; the functions come from this table.
#define KV_PULSE_FUNCTIONS(X)              \
    X(pa_context_connect)                  \
    X(pa_context_disconnect)               \
    X(pa_context_errno)                    \
    X(pa_context_get_server_info)          \
    X(pa_context_get_sink_info_by_index)   \
    X(pa_context_get_sink_info_by_name)    \
    X(pa_context_get_state)                \
    X(pa_context_new)                      \
    X(pa_context_set_sink_mute_by_index)   \
    X(pa_context_set_sink_volume_by_index) \
    X(pa_context_set_state_callback)       \
    X(pa_context_set_subscribe_callback)   \
    X(pa_context_subscribe)                \
    X(pa_context_unref)                    \
    X(pa_cvolume_max)                      \
    X(pa_cvolume_scale)                    \
    X(pa_cvolume_set)                      \
    X(pa_gettimeofday)                     \
    X(pa_operation_cancel)                 \
    X(pa_operation_get_state)              \
    X(pa_operation_set_state_callback)     \
    X(pa_operation_unref)                  \
    X(pa_threaded_mainloop_free)           \
    X(pa_threaded_mainloop_get_api)        \
    X(pa_threaded_mainloop_lock)           \
    X(pa_threaded_mainloop_new)            \
    X(pa_threaded_mainloop_signal)         \
    X(pa_threaded_mainloop_start)          \
    X(pa_threaded_mainloop_stop)           \
    X(pa_threaded_mainloop_unlock)         \
    X(pa_threaded_mainloop_wait)           \
    X(pa_timeval_add)

struct PulseLibrary {
#define KV_PULSE_MEMBER(name) decltype(&::name) name = nullptr;
    KV_PULSE_FUNCTIONS(KV_PULSE_MEMBER)
#undef KV_PULSE_MEMBER
};

PulseLibrary pulseLibrary;

// Everything below runs only once a mainloop exists, which needs the library: the table is filled.
const PulseLibrary& pulse() {
    return pulseLibrary;
}

// Loads the library once per process; false when it is missing or lacks a function, in which case
// the helper runs as on a machine without a sound server.
bool loadPulseLibrary() {
    static std::once_flag once;
    static bool loaded = false;
    std::call_once(once, [] {
        void* handle = ::dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        PulseLibrary table;
        bool complete = true;
#define KV_PULSE_RESOLVE(name)                                                \
    table.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
    complete = complete && table.name != nullptr;
        KV_PULSE_FUNCTIONS(KV_PULSE_RESOLVE)
#undef KV_PULSE_RESOLVE
        if (!complete) return;  // the handle stays open: unloading a half-used library buys nothing
        pulseLibrary = table;
        loaded = true;
    });
    return loaded;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Whether a client configuration file names a server ("default-server = ...", not commented out).
bool namesDefaultServer(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == ';' || line[start] == '#') continue;
        const auto eq = line.find('=', start);
        std::string key = line.substr(start, eq == std::string::npos ? std::string::npos : eq - start);
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key == "default-server") return true;
    }
    return false;
}

bool anyConfNamesDefaultServer(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0 && namesDefaultServer(dir + "/" + name)) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

bool hasRuntimeLink(const std::string& configDir) {
    DIR* d = ::opendir(configDir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, "-runtime") == 0 &&
            exists(configDir + "/" + name + "/native")) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Whether the client library, asked for its default server, could find one: a server named in the
// environment or a client configuration file, the X11 display (which can name one, or run one on
// its host), or a socket in one of the places the library looks. Without any of these a connection
// cannot succeed (autospawn is off), so the library need not be loaded to find that out.
bool defaultServerMayExist() {
    for (const char* var : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "DISPLAY"}) {
        if (const char* v = std::getenv(var); v != nullptr && *v != '\0') return true;
    }
    if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime != nullptr && *runtime != '\0') {
        if (exists(std::string(runtime) + "/native")) return true;
    }
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
        if (exists(std::string(xdg) + "/pulse/native")) return true;
    }
    if (exists("/run/user/" + std::to_string(::getuid()) + "/pulse/native")) return true;
    if (exists("/var/run/pulse/native")) return true;
    if (namesDefaultServer("/etc/pulse/client.conf") || anyConfNamesDefaultServer("/etc/pulse/client.conf.d")) {
        return true;
    }
    std::string configHome;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
        configHome = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        configHome = std::string(home) + "/.config";
    }
    if (!configHome.empty()) {
        const std::string dir = configHome + "/pulse";
        if (namesDefaultServer(dir + "/client.conf") || hasRuntimeLink(dir)) return true;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        if (namesDefaultServer(std::string(home) + "/.pulse/client.conf")) return true;
    }
    return false;
}

void signalMainloop(pa_threaded_mainloop* mainloop) {
    pulse().pa_threaded_mainloop_signal(mainloop, 0);
}

void onOperationState(pa_operation*, void* mainloop) {
    signalMainloop(static_cast<pa_threaded_mainloop*>(mainloop));
}

PulseVolume::Sink sinkFrom(const pa_sink_info& info) {
    PulseVolume::Sink sink;
    sink.index = info.index;
    sink.channelVolumes.assign(info.volume.values, info.volume.values + info.volume.channels);
    sink.muted = info.mute != 0;
    return sink;
}

std::string defaultSinkOf(const pa_server_info* info) {
    return info != nullptr && info->default_sink_name != nullptr ? info->default_sink_name : "";
}

// Answers waited for by a caller. Every answer about a sink also reaches the cache, from the
// mainloop thread, so the cache takes the answers in the order the server sent them.
struct ServerInfoResult {
    ServerInfoResult(PulseVolume& o, pa_threaded_mainloop* m) : owner(o), mainloop(m) {}
    PulseVolume& owner;
    pa_threaded_mainloop* mainloop;
    bool done = false;
    std::string defaultSink;
};

void onServerInfo(pa_context* c, const pa_server_info* info, void* userdata) {
    auto* r = static_cast<ServerInfoResult*>(userdata);
    if (info != nullptr) {
        r->defaultSink = defaultSinkOf(info);
        r->owner.noteDefaultSinkName(c, r->defaultSink);  // the caller reads the sink next
    }
    r->done = true;
    signalMainloop(r->mainloop);
}

struct SinkResult {
    SinkResult(PulseVolume& o, pa_threaded_mainloop* m, std::string name = {})
        : owner(o), mainloop(m), byName(std::move(name)) {}
    PulseVolume& owner;
    pa_threaded_mainloop* mainloop;
    std::string byName;  // empty when asked by index
    bool done = false;
    std::optional<PulseVolume::Sink> sink;
};

void onSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
    auto* r = static_cast<SinkResult*>(userdata);
    if (eol != 0) {
        // End of the list, or an error such as "no such sink".
        if (eol < 0 && !r->sink && !r->byName.empty() && pulse().pa_context_errno(c) == PA_ERR_NOENTITY) {
            r->owner.noteNoSink(c, r->byName);
        }
        r->done = true;
        signalMainloop(r->mainloop);
        return;
    }
    if (info == nullptr) return;
    r->sink = sinkFrom(*info);
    if (info->name != nullptr) r->owner.noteSink(c, info->name, *r->sink);
}

struct SuccessResult {
    explicit SuccessResult(pa_threaded_mainloop* m) : mainloop(m) {}
    pa_threaded_mainloop* mainloop;
    bool done = false;
    bool success = false;
};

void onSuccess(pa_context*, int success, void* userdata) {
    auto* r = static_cast<SuccessResult*>(userdata);
    r->success = success != 0;
    r->done = true;
    signalMainloop(r->mainloop);
}

// Callbacks of the connection itself and of the cache refreshes nobody waits for.
void onContextState(pa_context* c, void* owner) {
    static_cast<PulseVolume*>(owner)->noteContextState(c);
}
void onSubscribed(pa_context* c, int success, void* owner) {
    static_cast<PulseVolume*>(owner)->noteSubscribed(c, success != 0);
}
void onSubscriptionEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* owner) {
    static_cast<PulseVolume*>(owner)->noteChange(c, type, index);
}
void onRefreshedSink(pa_context* c, const pa_sink_info* info, int eol, void* owner) {
    // A refresh that finds nothing leaves the cache stale: the next reader asks the server itself.
    if (eol == 0 && info != nullptr && info->name != nullptr) {
        static_cast<PulseVolume*>(owner)->noteSink(c, info->name, sinkFrom(*info));
    }
}

void onRefreshedServerInfo(pa_context* c, const pa_server_info* info, void* owner) {
    if (info == nullptr) return;
    auto* self = static_cast<PulseVolume*>(owner);
    const std::string name = defaultSinkOf(info);
    if (!self->noteDefaultSinkName(c, name)) return;
    if (pa_operation* op = pulse().pa_context_get_sink_info_by_name(c, name.c_str(), onRefreshedSink, owner)) {
        pulse().pa_operation_unref(op);
    }
}

constexpr const char* noDefaultOutput = "the sound server has no default output";

}  // namespace

// One bounded exchange with the server: holds the call lock and the mainloop lock for its whole
// life and arms a timer at the deadline that wakes every wait. While backing off after a failed
// attempt to connect it touches neither the mainloop nor the server.
class PulseVolume::Call {
public:
    explicit Call(PulseVolume& owner) : owner_(owner), guard_(owner.mutex_), mainloop_(owner.prepareMainloop()) {
        if (mainloop_ == nullptr) {
            why_ = owner_.unreachable_;
            return;
        }
        if (!owner_.isReady() && owner_.clock_.now() < owner_.retryAt_) {
            mainloop_ = nullptr;
            why_ = owner_.unreachable_;
            return;
        }
        pulse().pa_threaded_mainloop_lock(mainloop_);
        api_ = pulse().pa_threaded_mainloop_get_api(mainloop_);
        timeval deadline{};
        pulse().pa_gettimeofday(&deadline);
        pulse().pa_timeval_add(&deadline, static_cast<pa_usec_t>(callTimeoutMillis) * PA_USEC_PER_MSEC);
        timer_ = api_->time_new(api_, &deadline, &Call::onDeadline, this);
    }
    ~Call() {
        if (mainloop_ == nullptr) return;
        if (timer_ != nullptr) api_->time_free(timer_);
        pulse().pa_threaded_mainloop_unlock(mainloop_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    // Why the connection or the last operation failed.
    const std::string& why() const { return why_; }

    // The connected context, connecting (again) when there is none or the last one broke, unless
    // the last attempt failed less than the retry delay ago.
    pa_context* context() {
        if (mainloop_ == nullptr) return nullptr;
        if (timer_ == nullptr) return fail("could not arm a deadline for the sound server");
        pa_context*& ctx = owner_.context_;
        if (ctx != nullptr && !PA_CONTEXT_IS_GOOD(pulse().pa_context_get_state(ctx))) owner_.discardContext();
        if (ctx != nullptr && pulse().pa_context_get_state(ctx) == PA_CONTEXT_READY) return ctx;
        // A connection still on its way from an earlier call goes on by itself meanwhile.
        if (owner_.clock_.now() < owner_.retryAt_) return fail(owner_.unreachable_);
        if (ctx == nullptr) {
            ctx = pulse().pa_context_new(api_, "Kestrovane");
            if (ctx == nullptr) return failed("could not make a sound server connection");
            pulse().pa_context_set_state_callback(ctx, onContextState, &owner_);
            const char* server = owner_.server_ ? owner_.server_->c_str() : nullptr;
            if (pulse().pa_context_connect(ctx, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                owner_.discardContext();
                return failed("could not connect to the sound server");
            }
        }
        for (;;) {
            const pa_context_state_t state = pulse().pa_context_get_state(ctx);
            if (state == PA_CONTEXT_READY) return ctx;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                owner_.discardContext();
                return failed("the sound server refused or dropped the connection");
            }
            if (timedOut_) return failed("the sound server did not answer in time");
            pulse().pa_threaded_mainloop_wait(mainloop_);
        }
    }

    // Waits for an operation until it reports done, ends some other way (the connection broke) or
    // the deadline passes; an unfinished operation is cancelled so its callback never runs later.
    bool finish(pa_operation* op, const bool& done) {
        if (op == nullptr) {
            why_ = "the sound server connection broke";
            return false;
        }
        pulse().pa_operation_set_state_callback(op, onOperationState, mainloop_);
        while (!done && !timedOut_ && pulse().pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            pulse().pa_threaded_mainloop_wait(mainloop_);
        }
        if (!done) {
            pulse().pa_operation_cancel(op);
            why_ = timedOut_ ? "the sound server did not answer in time" : "the sound server connection broke";
        }
        pulse().pa_operation_set_state_callback(op, nullptr, nullptr);
        pulse().pa_operation_unref(op);
        return done;
    }

private:
    pa_context* fail(std::string why) {
        why_ = std::move(why);
        return nullptr;
    }
    // A failed attempt to connect: the next ones wait for the retry delay and give the same reason.
    pa_context* failed(const char* why) {
        owner_.retryAt_ = owner_.clock_.now() + owner_.retryDelaySeconds_;
        owner_.unreachable_ = why;
        return fail(why);
    }

    static void onDeadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* call = static_cast<Call*>(userdata);
        call->timedOut_ = true;
        signalMainloop(call->mainloop_);
    }

    PulseVolume& owner_;
    std::lock_guard<std::mutex> guard_;
    pa_threaded_mainloop* mainloop_;
    pa_mainloop_api* api_ = nullptr;
    pa_time_event* timer_ = nullptr;
    bool timedOut_ = false;
    std::string why_;
};

PulseVolume::PulseVolume(std::optional<std::string> server, const Clock& clock, double retryDelaySeconds)
    : server_(std::move(server)), clock_(clock), retryDelaySeconds_(retryDelaySeconds) {}

// With mutex_ held. The library and the mainloop thread come with the first call that could reach
// a server; until then a call costs a few file look-ups, at most once per retry delay.
pa_threaded_mainloop* PulseVolume::prepareMainloop() {
    if (mainloop_ != nullptr || mainloopFailed_) return mainloop_;
    if (clock_.now() < retryAt_) return nullptr;
    if (!server_ && !defaultServerMayExist()) {
        retryAt_ = clock_.now() + retryDelaySeconds_;
        unreachable_ = "no sound server found";
        return nullptr;
    }
    if (!loadPulseLibrary()) {
        mainloopFailed_ = true;
        unreachable_ = "the PulseAudio client library (libpulse.so.0) could not be loaded";
        return nullptr;
    }
    mainloop_ = pulse().pa_threaded_mainloop_new();
    if (mainloop_ != nullptr && pulse().pa_threaded_mainloop_start(mainloop_) < 0) {
        pulse().pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }
    mainloopFailed_ = mainloop_ == nullptr;
    if (mainloopFailed_) unreachable_ = "could not start the sound client's thread";
    return mainloop_;
}

PulseVolume::~PulseVolume() {
    if (mainloop_ == nullptr) return;
    pulse().pa_threaded_mainloop_lock(mainloop_);
    discardContext();
    pulse().pa_threaded_mainloop_unlock(mainloop_);
    pulse().pa_threaded_mainloop_stop(mainloop_);
    pulse().pa_threaded_mainloop_free(mainloop_);
}

// With the mainloop lock held. Disconnecting cancels the refreshes still on their way without
// running their callbacks.
void PulseVolume::discardContext() {
    if (context_ != nullptr) {
        pulse().pa_context_set_state_callback(context_, nullptr, nullptr);
        pulse().pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pulse().pa_context_disconnect(context_);
        pulse().pa_context_unref(context_);
        context_ = nullptr;
    }
    std::lock_guard lock(cacheMutex_);
    cache_ = Cache{};
}

bool PulseVolume::isReady() {
    std::lock_guard lock(cacheMutex_);
    return cache_.ready;
}

void PulseVolume::noteContextState(pa_context* context) {
    if (context == context_) {
        const pa_context_state_t state = pulse().pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            {
                std::lock_guard lock(cacheMutex_);
                cache_ = Cache{};
                cache_.ready = true;
            }
            // Asked before anything is read, so every answer that follows already sits behind
            // the subscription and no change can fall between an answer and its notification.
            pulse().pa_context_set_subscribe_callback(context, onSubscriptionEvent, this);
            const auto mask =
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
            if (pa_operation* op = pulse().pa_context_subscribe(context, mask, onSubscribed, this))
                pulse().pa_operation_unref(op);
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            std::lock_guard lock(cacheMutex_);
            cache_ = Cache{};
        }
    }
    signalMainloop(mainloop_);
}

void PulseVolume::noteSubscribed(pa_context* context, bool success) {
    if (context != context_) return;
    std::lock_guard lock(cacheMutex_);
    cache_.subscribed = success && cache_.ready;
}

void PulseVolume::noteChange(pa_context* context, unsigned eventType, std::uint32_t index) {
    if (context != context_) return;
    const unsigned facility = eventType & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned kind = eventType & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    std::string name;
    {
        std::lock_guard lock(cacheMutex_);
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            cache_.nameFresh = false;  // perhaps another default sink
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            // The volume or mute of some other sink moved: nothing to do.
            if (kind == PA_SUBSCRIPTION_EVENT_CHANGE && cache_.defaultSink && cache_.defaultSink->index != index)
                return;
            cache_.sinkFresh = false;
            if (cache_.nameFresh) name = cache_.defaultSinkName;
        } else {
            return;
        }
    }
    if (!name.empty()) {
        if (pa_operation* op = pulse().pa_context_get_sink_info_by_name(context, name.c_str(), onRefreshedSink, this)) {
            pulse().pa_operation_unref(op);
        }
    } else if (pa_operation* op = pulse().pa_context_get_server_info(context, onRefreshedServerInfo, this)) {
        pulse().pa_operation_unref(op);  // the sink is asked for once the name is known
    }
}

bool PulseVolume::noteDefaultSinkName(pa_context* context, const std::string& name) {
    if (context != context_) return false;
    std::lock_guard lock(cacheMutex_);
    if (name != cache_.defaultSinkName) {
        cache_.defaultSinkName = name;
        cache_.defaultSink.reset();
        cache_.sinkFresh = name.empty();  // no default sink: nothing more to learn
    }
    cache_.nameFresh = true;
    return !cache_.sinkFresh;
}

void PulseVolume::noteSink(pa_context* context, const std::string& name, const Sink& sink) {
    if (context != context_) return;
    std::lock_guard lock(cacheMutex_);
    if (name.empty() || name != cache_.defaultSinkName) return;
    cache_.defaultSink = sink;
    cache_.sinkFresh = true;
}

void PulseVolume::noteNoSink(pa_context* context, const std::string& name) {
    if (context != context_) return;
    std::lock_guard lock(cacheMutex_);
    if (name.empty() || name != cache_.defaultSinkName) return;
    cache_.defaultSink.reset();
    cache_.sinkFresh = true;
}

void PulseVolume::markSinkStale() {
    std::lock_guard lock(cacheMutex_);
    cache_.sinkFresh = false;
}

Available<PulseVolume::Sink> PulseVolume::readDefaultSink(Call& call) {
    pa_context* ctx = call.context();
    if (ctx == nullptr) return Unavailable{call.why()};
    ServerInfoResult info(*this, call.mainloop());
    if (!call.finish(pulse().pa_context_get_server_info(ctx, onServerInfo, &info), info.done)) {
        return Unavailable{call.why()};
    }
    if (info.defaultSink.empty()) return Unavailable{noDefaultOutput};
    SinkResult result(*this, call.mainloop(), info.defaultSink);
    if (!call.finish(pulse().pa_context_get_sink_info_by_name(ctx, info.defaultSink.c_str(), onSinkInfo, &result),
                     result.done)) {
        return Unavailable{call.why()};
    }
    if (!result.sink) return Unavailable{noDefaultOutput};
    return *result.sink;
}

template <class T, class F>
Available<T> PulseVolume::fromCurrentSink(F&& f) {
    {
        // Every state report comes through here: answered in place, without copying the sink.
        std::lock_guard lock(cacheMutex_);
        if (cache_.usable()) {
            if (!cache_.defaultSink) return Unavailable{noDefaultOutput};
            return f(*cache_.defaultSink);
        }
    }
    Call call(*this);
    const auto sink = readDefaultSink(call);
    if (!sink) return Unavailable{sink.whyNot()};
    return f(*sink);
}

Available<double> PulseVolume::volume() {
    return fromCurrentSink<double>([](const Sink& sink) -> Available<double> {
        if (sink.channelVolumes.empty()) return Unavailable{"the default output has no channels"};
        const std::uint32_t loudest = *std::max_element(sink.channelVolumes.begin(), sink.channelVolumes.end());
        return static_cast<double>(loudest) * 100.0 / static_cast<double>(PA_VOLUME_NORM);
    });
}

Available<bool> PulseVolume::muted() {
    return fromCurrentSink<bool>([](const Sink& sink) -> Available<bool> { return sink.muted; });
}

Outcome PulseVolume::setVolume(double percent) {
    if (!std::isfinite(percent) || percent < 0.0) return Unavailable{"not a volume"};
    const double scaled = std::round(percent / 100.0 * PA_VOLUME_NORM);
    const auto raw = static_cast<pa_volume_t>(std::min<double>(scaled, PA_VOLUME_MAX));

    Call call(*this);
    const auto sink = readDefaultSink(call);  // the channels as they are now, not as cached
    if (!sink) return Unavailable{sink.whyNot()};
    const Sink& s = *sink;
    if (s.channelVolumes.empty() || s.channelVolumes.size() > PA_CHANNELS_MAX) {
        return Unavailable{"the default output has no volume channels this client can set"};
    }
    pa_context* ctx = call.context();
    if (ctx == nullptr) return Unavailable{call.why()};

    pa_cvolume volume{};
    volume.channels = static_cast<std::uint8_t>(s.channelVolumes.size());
    std::copy(s.channelVolumes.begin(), s.channelVolumes.end(), volume.values);
    // The overall level moves; the balance between the channels stays. From silence there is no
    // balance left to keep, so every channel takes the level.
    if (pulse().pa_cvolume_max(&volume) == PA_VOLUME_MUTED) {
        pulse().pa_cvolume_set(&volume, volume.channels, raw);
    } else {
        pulse().pa_cvolume_scale(&volume, raw);
    }
    SuccessResult result(call.mainloop());
    const bool answered = call.finish(
        pulse().pa_context_set_sink_volume_by_index(ctx, s.index, &volume, onSuccess, &result), result.done);
    // The change notification may come after the caller's next read: until the sink has been
    // read again, reads go to the server. Also after a failure, which may have changed something.
    markSinkStale();
    if (!answered) return Unavailable{call.why()};
    if (!result.success) return Unavailable{"the sound server refused the volume"};
    return Done{};
}

Outcome PulseVolume::setMuted(bool on) {
    Call call(*this);
    std::optional<std::uint32_t> index;
    {
        std::lock_guard lock(cacheMutex_);
        if (cache_.usable()) {
            if (!cache_.defaultSink) return Unavailable{noDefaultOutput};
            index = cache_.defaultSink->index;
        }
    }
    if (!index) {
        const auto sink = readDefaultSink(call);
        if (!sink) return Unavailable{sink.whyNot()};
        index = sink->index;
    }
    pa_context* ctx = call.context();
    if (ctx == nullptr) return Unavailable{call.why()};
    SuccessResult result(call.mainloop());
    const bool answered = call.finish(
        pulse().pa_context_set_sink_mute_by_index(ctx, *index, on ? 1 : 0, onSuccess, &result), result.done);
    markSinkStale();
    if (!answered) return Unavailable{call.why()};
    if (!result.success) return Unavailable{"the sound server refused the mute"};
    return Done{};
}

}  // namespace kestrovane
