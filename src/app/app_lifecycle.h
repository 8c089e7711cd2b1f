#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/serial_queue.h"

namespace kestrovane {

class Defaults;

// The application's life, shared by the tray and the headless shell: the start-up sequence, the
// reaction to screen changes and to waking from sleep, and the way to the pair approval prompt.
// It knows the rest of the program only through the actions it is given, so either shell can wire
// it and tests can record what it does.
//
// Threads: every member runs on the main queue.
class AppLifecycle {
public:
    struct Actions {
        // A refresh of the monitors; returns at once, the work runs on the display service's queue.
        std::function<void(bool full)> refresh;
        std::function<void()> startServer;
        // Cancels the current listener if there is one and starts again.
        std::function<void()> restartServer;
        std::function<void(bool on)> setKeepAwake;
        // Starts the sources of screen-change and wake events; they call screensChanged()
        // and woke() on the main queue from then on. May be empty.
        std::function<void()> observeSystemEvents;
        // Tells the display service whether the displays sleep, so that the helper's own DDC/CI
        // work waits for the wake. May be empty.
        std::function<void(bool asleep)> displaysAsleep;
        // Applies the scene the schedules have in force now (queued after the refresh before it).
        // May be empty.
        std::function<void()> catchUpSchedules;
        // Registers the application to start at login; false when that failed. Empty in a shell
        // that has no login item (headless): the first-run step is then left for a shell that has.
        std::function<bool()> registerAutostart;
    };

    static constexpr const char* didFirstRunKey = "didFirstRun";
    static constexpr std::chrono::milliseconds screenChangeDelay{2000};
    static constexpr std::chrono::milliseconds wakeDelay{3000};

    AppLifecycle(Actions actions, Defaults& defaults, SerialQueue& mainQueue);
    ~AppLifecycle();

    AppLifecycle(const AppLifecycle&) = delete;
    AppLifecycle& operator=(const AppLifecycle&) = delete;

    // The running lifecycle: absent until start-up, absent again once it is destroyed.
    static AppLifecycle* shared();
    // Where the shells' system-event sources report to: the running lifecycle, if any.
    static void sleepChanged(bool sleeping);
    static void screensChangedNow();

    // The start-up sequence; call once.
    void launched();

    // One screen added, removed or changed: a non-full refresh 2.0 s later. Each call schedules
    // its own refresh.
    void screensChanged();
    // The computer is about to sleep: from now on the helper's own DDC/CI work waits.
    void willSleep();
    // Back from sleep: 3.0 s later the displays count as awake again, a non-full refresh (which
    // writes back what the monitors lost), a server restart (which also starts a server that has
    // no listener) and the schedules' catch-up.
    void woke();

    // Raises the pair approval prompt through the hook the shell set; nothing without one.
    void showPairWindow();
    void setPairWindowHook(std::function<void()> hook);

private:
    // Delayed work holds this weakly, so a lifecycle gone before its delay ends runs nothing.
    struct State {
        Actions actions;
    };

    std::shared_ptr<State> state_;
    Defaults& defaults_;
    SerialQueue& mainQueue_;
    std::function<void()> pairWindowHook_;
};

}  // namespace kestrovane
