#include "host/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>

namespace kestrovane {

namespace {

void signalMainloop(pa_threaded_mainloop* mainloop) {
    pa_threaded_mainloop_signal(mainloop, 0);
}

void onOperationState(pa_operation*, void* mainloop) {
    signalMainloop(static_cast<pa_threaded_mainloop*>(mainloop));
}

PulseAudioSystem::Sink sinkFrom(const pa_sink_info& info) {
    PulseAudioSystem::Sink sink;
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
    ServerInfoResult(PulseAudioSystem& o, pa_threaded_mainloop* m) : owner(o), mainloop(m) {}
    PulseAudioSystem& owner;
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
    SinkResult(PulseAudioSystem& o, pa_threaded_mainloop* m, std::string name = {})
        : owner(o), mainloop(m), byName(std::move(name)) {}
    PulseAudioSystem& owner;
    pa_threaded_mainloop* mainloop;
    std::string byName;  // empty when asked by index
    bool done = false;
    std::optional<PulseAudioSystem::Sink> sink;
};

void onSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
    auto* r = static_cast<SinkResult*>(userdata);
    if (eol != 0) {
        // End of the list, or an error such as "no such sink".
        if (eol < 0 && !r->sink && !r->byName.empty() && pa_context_errno(c) == PA_ERR_NOENTITY) {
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
    static_cast<PulseAudioSystem*>(owner)->noteContextState(c);
}
void onSubscribed(pa_context* c, int success, void* owner) {
    static_cast<PulseAudioSystem*>(owner)->noteSubscribed(c, success != 0);
}
void onSubscriptionEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* owner) {
    static_cast<PulseAudioSystem*>(owner)->noteChange(c, type, index);
}
void onRefreshedSink(pa_context* c, const pa_sink_info* info, int eol, void* owner) {
    // A refresh that finds nothing leaves the cache stale: the next reader asks the server itself.
    if (eol == 0 && info != nullptr && info->name != nullptr) {
        static_cast<PulseAudioSystem*>(owner)->noteSink(c, info->name, sinkFrom(*info));
    }
}

void onRefreshedServerInfo(pa_context* c, const pa_server_info* info, void* owner) {
    if (info == nullptr) return;
    auto* self = static_cast<PulseAudioSystem*>(owner);
    const std::string name = defaultSinkOf(info);
    if (!self->noteDefaultSinkName(c, name)) return;
    if (pa_operation* op = pa_context_get_sink_info_by_name(c, name.c_str(), onRefreshedSink, owner)) {
        pa_operation_unref(op);
    }
}

bool isVolume(AudioAddress a) {
    return a.selector == AudioSelector::volumeScalar && a.scope == AudioScope::output;
}
bool isMute(AudioAddress a) {
    return a.selector == AudioSelector::mute && a.scope == AudioScope::output && a.element == 0;
}

bool sinkHas(const PulseAudioSystem::Sink& sink, AudioAddress a) {
    if (isMute(a)) return true;
    if (!isVolume(a)) return false;
    return a.element == 0 ? !sink.channelVolumes.empty()
                          : a.element <= std::min<std::size_t>(2, sink.channelVolumes.size());
}

}  // namespace

// One bounded exchange with the server: holds the call lock and the mainloop lock for its whole
// life and arms a timer at the deadline that wakes every wait. While backing off after a failed
// attempt to connect it touches neither the mainloop nor the server.
class PulseAudioSystem::Call {
public:
    explicit Call(PulseAudioSystem& owner) : owner_(owner), guard_(owner.mutex_), mainloop_(owner.mainloop_) {
        if (mainloop_ == nullptr) return;
        if (!owner_.isReady() && owner_.clock_.now() < owner_.retryAt_) {
            mainloop_ = nullptr;
            return;
        }
        pa_threaded_mainloop_lock(mainloop_);
        api_ = pa_threaded_mainloop_get_api(mainloop_);
        timeval deadline{};
        pa_gettimeofday(&deadline);
        pa_timeval_add(&deadline, static_cast<pa_usec_t>(callTimeoutMillis) * PA_USEC_PER_MSEC);
        timer_ = api_->time_new(api_, &deadline, &Call::onDeadline, this);
    }
    ~Call() {
        if (mainloop_ == nullptr) return;
        if (timer_ != nullptr) api_->time_free(timer_);
        pa_threaded_mainloop_unlock(mainloop_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    pa_threaded_mainloop* mainloop() const { return mainloop_; }

    // The connected context, connecting (again) when there is none or the last one broke, unless
    // the last attempt failed less than the retry delay ago.
    pa_context* context() {
        if (mainloop_ == nullptr || timer_ == nullptr) return nullptr;
        pa_context*& ctx = owner_.context_;
        if (ctx != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) owner_.discardContext();
        if (ctx != nullptr && pa_context_get_state(ctx) == PA_CONTEXT_READY) return ctx;
        // A connection still on its way from an earlier call goes on by itself meanwhile.
        if (owner_.clock_.now() < owner_.retryAt_) return nullptr;
        if (ctx == nullptr) {
            ctx = pa_context_new(api_, "Kestrovane");
            if (ctx == nullptr) return failed();
            pa_context_set_state_callback(ctx, onContextState, &owner_);
            const char* server = owner_.server_ ? owner_.server_->c_str() : nullptr;
            if (pa_context_connect(ctx, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                owner_.discardContext();
                return failed();
            }
        }
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(ctx);
            if (state == PA_CONTEXT_READY) return ctx;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                owner_.discardContext();
                return failed();
            }
            if (timedOut_) return failed();
            pa_threaded_mainloop_wait(mainloop_);
        }
    }

    // Waits for an operation until it reports done, ends some other way (the connection broke) or
    // the deadline passes; an unfinished operation is cancelled so its callback never runs later.
    bool finish(pa_operation* op, const bool& done) {
        if (op == nullptr) return false;
        pa_operation_set_state_callback(op, onOperationState, mainloop_);
        while (!done && !timedOut_ && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            pa_threaded_mainloop_wait(mainloop_);
        }
        if (!done) pa_operation_cancel(op);
        pa_operation_set_state_callback(op, nullptr, nullptr);
        pa_operation_unref(op);
        return done;
    }

private:
    pa_context* failed() {
        owner_.retryAt_ = owner_.clock_.now() + owner_.retryDelaySeconds_;
        return nullptr;
    }

    static void onDeadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* call = static_cast<Call*>(userdata);
        call->timedOut_ = true;
        signalMainloop(call->mainloop_);
    }

    PulseAudioSystem& owner_;
    std::lock_guard<std::mutex> guard_;
    pa_threaded_mainloop* mainloop_;
    pa_mainloop_api* api_ = nullptr;
    pa_time_event* timer_ = nullptr;
    bool timedOut_ = false;
};

PulseAudioSystem::PulseAudioSystem(std::optional<std::string> server, const Clock& clock, double retryDelaySeconds)
    : server_(std::move(server)), clock_(clock), retryDelaySeconds_(retryDelaySeconds) {
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ != nullptr && pa_threaded_mainloop_start(mainloop_) < 0) {
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }
}

PulseAudioSystem::~PulseAudioSystem() {
    if (mainloop_ == nullptr) return;
    pa_threaded_mainloop_lock(mainloop_);
    discardContext();
    pa_threaded_mainloop_unlock(mainloop_);
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

// With the mainloop lock held. Disconnecting cancels the refreshes still on their way without
// running their callbacks.
void PulseAudioSystem::discardContext() {
    if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    std::lock_guard lock(cacheMutex_);
    cache_ = Cache{};
}

bool PulseAudioSystem::isReady() {
    std::lock_guard lock(cacheMutex_);
    return cache_.ready;
}

void PulseAudioSystem::noteContextState(pa_context* context) {
    if (context == context_) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            {
                std::lock_guard lock(cacheMutex_);
                cache_ = Cache{};
                cache_.ready = true;
            }
            // Asked before anything is read, so every answer that follows already sits behind
            // the subscription and no change can fall between an answer and its notification.
            pa_context_set_subscribe_callback(context, onSubscriptionEvent, this);
            const auto mask =
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
            if (pa_operation* op = pa_context_subscribe(context, mask, onSubscribed, this)) pa_operation_unref(op);
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            std::lock_guard lock(cacheMutex_);
            cache_ = Cache{};
        }
    }
    signalMainloop(mainloop_);
}

void PulseAudioSystem::noteSubscribed(pa_context* context, bool success) {
    if (context != context_) return;
    std::lock_guard lock(cacheMutex_);
    cache_.subscribed = success && cache_.ready;
}

void PulseAudioSystem::noteChange(pa_context* context, unsigned eventType, std::uint32_t index) {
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
        if (pa_operation* op = pa_context_get_sink_info_by_name(context, name.c_str(), onRefreshedSink, this)) {
            pa_operation_unref(op);
        }
    } else if (pa_operation* op = pa_context_get_server_info(context, onRefreshedServerInfo, this)) {
        pa_operation_unref(op);  // the sink is asked for once the name is known
    }
}

bool PulseAudioSystem::noteDefaultSinkName(pa_context* context, const std::string& name) {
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

void PulseAudioSystem::noteSink(pa_context* context, const std::string& name, const Sink& sink) {
    if (context != context_) return;
    std::lock_guard lock(cacheMutex_);
    if (name.empty() || name != cache_.defaultSinkName) return;
    cache_.defaultSink = sink;
    cache_.sinkFresh = true;
}

void PulseAudioSystem::noteNoSink(pa_context* context, const std::string& name) {
    if (context != context_) return;
    std::lock_guard lock(cacheMutex_);
    if (name.empty() || name != cache_.defaultSinkName) return;
    cache_.defaultSink.reset();
    cache_.sinkFresh = true;
}

void PulseAudioSystem::markSinkStale() {
    std::lock_guard lock(cacheMutex_);
    cache_.sinkFresh = false;
}

std::optional<PulseAudioSystem::Sink> PulseAudioSystem::readSink(Call& call, std::uint32_t device) {
    pa_context* ctx = call.context();
    if (ctx == nullptr) return std::nullopt;
    SinkResult result(*this, call.mainloop());
    if (!call.finish(pa_context_get_sink_info_by_index(ctx, device, onSinkInfo, &result), result.done)) {
        return std::nullopt;
    }
    return result.sink;
}

template <class F>
bool PulseAudioSystem::withSink(std::uint32_t device, F&& f) {
    {
        std::lock_guard lock(cacheMutex_);
        if (cache_.usable() && cache_.defaultSink && cache_.defaultSink->index == device) {
            f(*cache_.defaultSink);
            return true;
        }
    }
    Call call(*this);
    const auto s = readSink(call, device);
    if (!s) return false;
    f(*s);
    return true;
}

std::optional<std::uint32_t> PulseAudioSystem::defaultOutputDevice() {
    {
        std::lock_guard lock(cacheMutex_);
        if (cache_.usable()) {
            if (!cache_.defaultSink) return std::nullopt;
            return cache_.defaultSink->index;
        }
    }
    Call call(*this);
    pa_context* ctx = call.context();
    if (ctx == nullptr) return std::nullopt;

    ServerInfoResult info(*this, call.mainloop());
    if (!call.finish(pa_context_get_server_info(ctx, onServerInfo, &info), info.done) || info.defaultSink.empty()) {
        return std::nullopt;
    }
    SinkResult result(*this, call.mainloop(), info.defaultSink);
    if (!call.finish(pa_context_get_sink_info_by_name(ctx, info.defaultSink.c_str(), onSinkInfo, &result),
                     result.done) ||
        !result.sink) {
        return std::nullopt;
    }
    return result.sink->index;
}

bool PulseAudioSystem::has(std::uint32_t device, AudioAddress address) {
    bool result = false;
    withSink(device, [&](const Sink& s) { result = sinkHas(s, address); });
    return result;
}

std::optional<bool> PulseAudioSystem::isSettable(std::uint32_t device, AudioAddress address) {
    // A sink's volume and mute can always be changed: the server falls back to software volume.
    std::optional<bool> result;
    withSink(device, [&](const Sink& s) { result = sinkHas(s, address); });
    return result;
}

std::optional<float> PulseAudioSystem::getFloat(std::uint32_t device, AudioAddress address) {
    if (!isVolume(address)) return std::nullopt;
    std::optional<float> result;
    withSink(device, [&](const Sink& s) {
        if (!sinkHas(s, address)) return;
        const std::uint32_t raw = address.element == 0
                                      ? *std::max_element(s.channelVolumes.begin(), s.channelVolumes.end())
                                      : s.channelVolumes[address.element - 1];
        result = static_cast<float>(raw) / static_cast<float>(PA_VOLUME_NORM);
    });
    return result;
}

std::optional<std::uint32_t> PulseAudioSystem::getU32(std::uint32_t device, AudioAddress address) {
    if (!isMute(address)) return std::nullopt;
    std::optional<std::uint32_t> result;
    withSink(device, [&](const Sink& s) { result = s.muted ? 1U : 0U; });
    return result;
}

bool PulseAudioSystem::setFloat(std::uint32_t device, AudioAddress address, float value) {
    if (!isVolume(address) || !std::isfinite(value) || value < 0.0F) return false;
    const double scaled = std::round(static_cast<double>(value) * PA_VOLUME_NORM);
    const auto raw = static_cast<pa_volume_t>(std::min<double>(scaled, PA_VOLUME_MAX));

    Call call(*this);
    const auto s = readSink(call, device);  // the channels as they are now, not as cached
    if (!s || !sinkHas(*s, address) || s->channelVolumes.size() > PA_CHANNELS_MAX) return false;
    pa_context* ctx = call.context();
    if (ctx == nullptr) return false;

    pa_cvolume volume{};
    volume.channels = static_cast<std::uint8_t>(s->channelVolumes.size());
    std::copy(s->channelVolumes.begin(), s->channelVolumes.end(), volume.values);
    if (address.element == 0) {
        // The overall level moves; the balance between the channels stays.
        if (pa_cvolume_max(&volume) == PA_VOLUME_MUTED) {
            pa_cvolume_set(&volume, volume.channels, raw);
        } else {
            pa_cvolume_scale(&volume, raw);
        }
    } else {
        volume.values[address.element - 1] = raw;
    }
    SuccessResult result(call.mainloop());
    const bool ok =
        call.finish(pa_context_set_sink_volume_by_index(ctx, device, &volume, onSuccess, &result), result.done) &&
        result.success;
    // The change notification may come after the caller's next read: until the sink has been
    // read again, reads go to the server. Also after a failure, which may have changed something.
    markSinkStale();
    return ok;
}

bool PulseAudioSystem::setU32(std::uint32_t device, AudioAddress address, std::uint32_t value) {
    if (!isMute(address)) return false;
    Call call(*this);
    pa_context* ctx = call.context();
    if (ctx == nullptr) return false;
    SuccessResult result(call.mainloop());
    const bool ok = call.finish(pa_context_set_sink_mute_by_index(ctx, device, value != 0 ? 1 : 0, onSuccess, &result),
                                result.done) &&
                    result.success;
    markSinkStale();
    return ok;
}

}  // namespace kestrovane
