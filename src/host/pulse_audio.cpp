#include "host/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>

namespace kestrovane {

namespace {

void signalMainloop(pa_threaded_mainloop* mainloop) {
    pa_threaded_mainloop_signal(mainloop, 0);
}

void onContextState(pa_context*, void* mainloop) {
    signalMainloop(static_cast<pa_threaded_mainloop*>(mainloop));
}
void onOperationState(pa_operation*, void* mainloop) {
    signalMainloop(static_cast<pa_threaded_mainloop*>(mainloop));
}

struct ServerInfoResult {
    explicit ServerInfoResult(pa_threaded_mainloop* m) : mainloop(m) {}
    pa_threaded_mainloop* mainloop;
    bool done = false;
    std::string defaultSink;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* r = static_cast<ServerInfoResult*>(userdata);
    if (info != nullptr && info->default_sink_name != nullptr) r->defaultSink = info->default_sink_name;
    r->done = true;
    signalMainloop(r->mainloop);
}

struct SinkResult {
    explicit SinkResult(pa_threaded_mainloop* m) : mainloop(m) {}
    pa_threaded_mainloop* mainloop;
    bool done = false;
    std::optional<PulseAudioSystem::Sink> sink;
};

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* r = static_cast<SinkResult*>(userdata);
    if (eol != 0) {
        r->done = true;  // end of the list, or an error such as "no such sink"
        signalMainloop(r->mainloop);
        return;
    }
    if (info == nullptr) return;
    PulseAudioSystem::Sink sink;
    sink.index = info->index;
    sink.channelVolumes.assign(info->volume.values, info->volume.values + info->volume.channels);
    sink.muted = info->mute != 0;
    r->sink = std::move(sink);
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
// life and arms a timer at the deadline that wakes every wait.
class PulseAudioSystem::Call {
public:
    explicit Call(PulseAudioSystem& owner) : owner_(owner), guard_(owner.mutex_), mainloop_(owner.mainloop_) {
        if (mainloop_ == nullptr) return;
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

    // The connected context, connecting (again) when there is none or the last one broke.
    pa_context* context() {
        if (mainloop_ == nullptr || timer_ == nullptr) return nullptr;
        pa_context*& ctx = owner_.context_;
        if (ctx != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) {
            discard(ctx);
            ctx = nullptr;
        }
        if (ctx == nullptr) {
            ctx = pa_context_new(api_, "Kestrovane");
            if (ctx == nullptr) return nullptr;
            pa_context_set_state_callback(ctx, onContextState, mainloop_);
            const char* server = owner_.server_ ? owner_.server_->c_str() : nullptr;
            if (pa_context_connect(ctx, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                discard(ctx);
                ctx = nullptr;
                return nullptr;
            }
        }
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(ctx);
            if (state == PA_CONTEXT_READY) return ctx;
            if (!PA_CONTEXT_IS_GOOD(state) || timedOut_) return nullptr;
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

    static void discard(pa_context* ctx) {
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
    }

private:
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

PulseAudioSystem::PulseAudioSystem(std::optional<std::string> server) : server_(std::move(server)) {
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ != nullptr && pa_threaded_mainloop_start(mainloop_) < 0) {
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }
}

PulseAudioSystem::~PulseAudioSystem() {
    if (mainloop_ == nullptr) return;
    pa_threaded_mainloop_lock(mainloop_);
    if (context_ != nullptr) Call::discard(context_);
    context_ = nullptr;
    pa_threaded_mainloop_unlock(mainloop_);
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

std::optional<PulseAudioSystem::Sink> PulseAudioSystem::sink(Call& call, std::uint32_t device) {
    if (snapshot_ && snapshot_->index == device) return snapshot_;
    pa_context* ctx = call.context();
    if (ctx == nullptr) return std::nullopt;
    SinkResult result(call.mainloop());
    if (!call.finish(pa_context_get_sink_info_by_index(ctx, device, onSinkInfo, &result), result.done)) {
        return std::nullopt;
    }
    snapshot_ = result.sink;
    return result.sink;
}

std::optional<PulseAudioSystem::Sink> PulseAudioSystem::snapshotFor(std::uint32_t device) {
    Call call(*this);
    return sink(call, device);
}

std::optional<std::uint32_t> PulseAudioSystem::defaultOutputDevice() {
    Call call(*this);
    snapshot_.reset();
    pa_context* ctx = call.context();
    if (ctx == nullptr) return std::nullopt;

    ServerInfoResult info(call.mainloop());
    if (!call.finish(pa_context_get_server_info(ctx, onServerInfo, &info), info.done) || info.defaultSink.empty()) {
        return std::nullopt;
    }
    SinkResult result(call.mainloop());
    if (!call.finish(pa_context_get_sink_info_by_name(ctx, info.defaultSink.c_str(), onSinkInfo, &result),
                     result.done) ||
        !result.sink) {
        return std::nullopt;
    }
    snapshot_ = result.sink;
    return result.sink->index;
}

bool PulseAudioSystem::has(std::uint32_t device, AudioAddress address) {
    const auto s = snapshotFor(device);
    return s && sinkHas(*s, address);
}

std::optional<bool> PulseAudioSystem::isSettable(std::uint32_t device, AudioAddress address) {
    // A sink's volume and mute can always be changed: the server falls back to software volume.
    const auto s = snapshotFor(device);
    if (!s) return std::nullopt;
    return sinkHas(*s, address);
}

std::optional<float> PulseAudioSystem::getFloat(std::uint32_t device, AudioAddress address) {
    const auto s = snapshotFor(device);
    if (!s || !isVolume(address) || !sinkHas(*s, address)) return std::nullopt;
    const std::uint32_t raw = address.element == 0
                                  ? *std::max_element(s->channelVolumes.begin(), s->channelVolumes.end())
                                  : s->channelVolumes[address.element - 1];
    return static_cast<float>(raw) / static_cast<float>(PA_VOLUME_NORM);
}

std::optional<std::uint32_t> PulseAudioSystem::getU32(std::uint32_t device, AudioAddress address) {
    const auto s = snapshotFor(device);
    if (!s || !isMute(address)) return std::nullopt;
    return s->muted ? 1U : 0U;
}

bool PulseAudioSystem::setFloat(std::uint32_t device, AudioAddress address, float value) {
    if (!isVolume(address) || !std::isfinite(value) || value < 0.0F) return false;
    const double scaled = std::round(static_cast<double>(value) * PA_VOLUME_NORM);
    const auto raw = static_cast<pa_volume_t>(std::min<double>(scaled, PA_VOLUME_MAX));

    Call call(*this);
    snapshot_.reset();  // read the channels as they are now, not as they were
    const auto s = sink(call, device);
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
    snapshot_.reset();
    SuccessResult result(call.mainloop());
    return call.finish(pa_context_set_sink_volume_by_index(ctx, device, &volume, onSuccess, &result), result.done) &&
           result.success;
}

bool PulseAudioSystem::setU32(std::uint32_t device, AudioAddress address, std::uint32_t value) {
    if (!isMute(address)) return false;
    Call call(*this);
    snapshot_.reset();
    pa_context* ctx = call.context();
    if (ctx == nullptr) return false;
    SuccessResult result(call.mainloop());
    return call.finish(pa_context_set_sink_mute_by_index(ctx, device, value != 0 ? 1 : 0, onSuccess, &result),
                       result.done) &&
           result.success;
}

}  // namespace kestrovane
