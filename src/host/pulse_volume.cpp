#include "host/pulse_volume.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "host/pulse_call.h"
#include "host/pulse_library.h"

namespace kestrovane {

namespace {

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

// Callbacks of the cache refreshes nobody waits for.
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

PulseVolume::PulseVolume(std::optional<std::string> server, const Clock& clock, double retryDelaySeconds)
    : server_(std::move(server)), clock_(clock), retryDelaySeconds_(retryDelaySeconds) {}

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
