#include "app/app_lifecycle.h"

#include "host/host_controls.h"
#include "platform/defaults.h"
#include "platform/log.h"

namespace kestrovane {

namespace {
AppLifecycle* sharedDelegate = nullptr;
}  // namespace

AppLifecycle::AppLifecycle(Actions actions, Defaults& defaults, SerialQueue& mainQueue)
    : state_(std::make_shared<State>(State{std::move(actions)})), defaults_(defaults), mainQueue_(mainQueue) {}

AppLifecycle::~AppLifecycle() {
    if (sharedDelegate == this) sharedDelegate = nullptr;
}

AppLifecycle* AppLifecycle::shared() {
    return sharedDelegate;
}

void AppLifecycle::launched() {
    const Actions& a = state_->actions;

    sharedDelegate = this;

    // Known capability lists are reused, so monitors seen before come back without slow reads.
    if (a.refresh) a.refresh(false);
    // Queued behind that refresh on the display service's queue, so it sees the monitors found.
    if (a.catchUpSchedules) a.catchUpSchedules();
    if (a.startServer) a.startServer();
    if (defaults_.boolean(HostControls::keepAwakeKey).value_or(false) && a.setKeepAwake) a.setKeepAwake(true);
    if (a.observeSystemEvents) a.observeSystemEvents();

    // The flag goes down before the attempt: a registration that fails is not retried on later
    // launches, and the user can still turn the login item on from the menu.
    if (a.registerAutostart && !defaults_.boolean(didFirstRunKey).value_or(false)) {
        defaults_.setBool(didFirstRunKey, true);
        (void)a.registerAutostart();
    }
}

void AppLifecycle::screensChanged() {
    std::weak_ptr<State> weak = state_;
    mainQueue_.postAfter(screenChangeDelay, [weak] {
        const auto state = weak.lock();
        if (state && state->actions.refresh) state->actions.refresh(false);
    });
}

void AppLifecycle::sleepChanged(bool sleeping) {
    AppLifecycle* lifecycle = shared();
    if (lifecycle == nullptr) return;
    // Said on the terminal, since a monitor that is not written back after a wake is the first
    // thing someone looks into.
    if (sleeping) {
        say("monitors: the computer is going to sleep; the helper leaves the monitors alone until it wakes");
        lifecycle->willSleep();
    } else {
        say("monitors: the computer woke; the monitors are read again, and their kept values written back, in 3 s");
        lifecycle->woke();
    }
}

void AppLifecycle::screensChangedNow() {
    if (AppLifecycle* lifecycle = shared()) lifecycle->screensChanged();
}

void AppLifecycle::woke() {
    std::weak_ptr<State> weak = state_;
    mainQueue_.postAfter(wakeDelay, [weak] {
        const auto state = weak.lock();
        if (!state) return;
        // Awake before the refresh, so that it writes back what the monitors lost in standby.
        if (state->actions.displaysAsleep) state->actions.displaysAsleep(false);
        if (state->actions.refresh) state->actions.refresh(false);
        if (state->actions.restartServer) state->actions.restartServer();
        if (state->actions.catchUpSchedules) state->actions.catchUpSchedules();
    });
}

void AppLifecycle::willSleep() {
    if (state_->actions.displaysAsleep) state_->actions.displaysAsleep(true);
}

void AppLifecycle::showPairWindow() {
    if (pairWindowHook_) pairWindowHook_();
}

void AppLifecycle::setPairWindowHook(std::function<void()> hook) {
    pairWindowHook_ = std::move(hook);
}

}  // namespace kestrovane
