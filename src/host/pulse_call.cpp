/*
 * Runs one exchange with the sound server under a single deadline. A Call takes the owner's mutex,
 * gets the mainloop from prepareMainloop(), locks it and arms a timer; context() then yields a
 * ready connection and finish() waits for an operation begun on it. Waits give up the mainloop
 * lock while they sleep, so the mainloop thread can run the callbacks that end them. The back-off
 * time and its reason live in the owner, so later calls can report a failed attempt without
 * repeating it.
 */
#include "host/pulse_call.h"

#include <string>
#include <utility>

#include "host/pulse_library.h"
#include "host/pulse_server_probe.h"

namespace kestrovane {

namespace {

void onOperationState(pa_operation*, void* mainloop) {
    signalMainloop(static_cast<pa_threaded_mainloop*>(mainloop));
}

// The connection's own state changes, which the cache follows too.
void onContextState(pa_context* c, void* owner) {
    static_cast<PulseVolume*>(owner)->noteContextState(c);
}

}  // namespace

// With mutex_ held. The library and the mainloop thread come with the first call that could reach
// a server; until then a call costs a few file look-ups, at most once per retry delay.
pa_threaded_mainloop* PulseVolume::prepareMainloop() {
    // A failed load or thread start is final here: mainloopFailed_ skips every further attempt.
    if (mainloop_ != nullptr || mainloopFailed_) return mainloop_;
    if (clock_.now() < retryAt_) return nullptr;
    // A configured server skips this probe. With a delay of 5, a probe failing at 100 keeps calls
    // before 105 from looking again.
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

// guard_ is initialised before mainloop_, so prepareMainloop() runs with the mutex held.
PulseVolume::Call::Call(PulseVolume& owner) : owner_(owner), guard_(owner.mutex_), mainloop_(owner.prepareMainloop()) {
    if (mainloop_ == nullptr) {
        why_ = owner_.unreachable_;
        return;
    }
    if (!owner_.isReady() && owner_.clock_.now() < owner_.retryAt_) {
        // Null also tells the destructor that the mainloop was never locked.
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

PulseVolume::Call::~Call() {
    if (mainloop_ == nullptr) return;
    // Freed under the mainloop lock, so onDeadline cannot run on a destroyed Call.
    if (timer_ != nullptr) api_->time_free(timer_);
    pulse().pa_threaded_mainloop_unlock(mainloop_);
}

pa_context* PulseVolume::Call::context() {
    if (mainloop_ == nullptr) return nullptr;
    if (timer_ == nullptr) return fail("could not arm a deadline for the sound server");
    // A reference to the owner's field: a connection made here outlives this Call.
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
        // Tested after the state, so a connection that is ready at the deadline still counts. The
        // context is kept and may finish connecting for a later call.
        if (timedOut_) return failed("the sound server did not answer in time");
        pulse().pa_threaded_mainloop_wait(mainloop_);
    }
}

bool PulseVolume::Call::finish(pa_operation* op, const bool& done) {
    if (op == nullptr) {
        why_ = "the sound server connection broke";
        return false;
    }
    pulse().pa_operation_set_state_callback(op, onOperationState, mainloop_);
    // The operation's own callback sets done through the caller's variable. A cancelled operation
    // never runs that callback, so its state is checked too.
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

// Records the reason only; failed() also starts the back-off.
pa_context* PulseVolume::Call::fail(std::string why) {
    why_ = std::move(why);
    return nullptr;
}

pa_context* PulseVolume::Call::failed(const char* why) {
    owner_.retryAt_ = owner_.clock_.now() + owner_.retryDelaySeconds_;
    owner_.unreachable_ = why;
    return fail(why);
}

void PulseVolume::Call::onDeadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    auto* call = static_cast<Call*>(userdata);
    // Never reset, so once the deadline has passed, later waits in the same Call end at once.
    call->timedOut_ = true;
    signalMainloop(call->mainloop_);
}

}  // namespace kestrovane
