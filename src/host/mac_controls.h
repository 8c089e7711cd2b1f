#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "host/audio_device.h"
#include "host/power.h"
#include "platform/defaults.h"

namespace kestrovane {

// The computer's own controls: output volume and mute of the default output device, display
// sleep, display wake and keep-awake.
//
// Threads: setKeepAwake and declareUserActivity run on the main thread only; volume, muted and
// isKeepingAwake are read wherever a state report is built (the "server" thread, or "ddc" while a
// display change is pending); setVolume, setMuted
// and displaySleep run on the thread that executes commands. The only state is the keep-awake
// assertion id, an atomic, so no lock is needed.
class MacControls {
public:
    static constexpr const char* keepAwakeKey = "keepAwake";
    static constexpr const char* keepAwakeName = "リモコンの設定で画面を消さない";
    static constexpr const char* userActivityName = "リモコンから画面をつける";

    MacControls(AudioSystem& audio, PowerBackend& power, DisplaySleeper& sleeper, Defaults& defaults);

    MacControls(const MacControls&) = delete;
    MacControls& operator=(const MacControls&) = delete;

    // Output volume in percent; nothing when the device or its volume cannot be read.
    std::optional<int> volume();
    // Sets the output volume, clamped to 0-100; true when at least one element took the value.
    bool setVolume(std::int64_t percent);
    // Output mute; nothing when the device has no readable mute.
    std::optional<bool> muted();
    bool setMuted(bool on);

    // True when the displays were asked to sleep; false when this session offers no way to.
    bool displaySleep();

    // Holds or releases the keep-awake assertion; the choice is stored under "keepAwake" only when
    // the state actually changes. Returns whether keep-awake is now as asked.
    bool setKeepAwake(bool on);
    bool isKeepingAwake() const { return awakeID_.load() != 0; }
    // Called on the main thread after every setKeepAwake, so a switch can show the outcome.
    void setKeepAwakeObserver(std::function<void()> observer) { keepAwakeObserver_ = std::move(observer); }

    // Wakes the displays by declaring user activity; the outcome is ignored.
    void declareUserActivity();

    // The process-wide instance, installed once at start-up by the application.
    static MacControls& shared();
    static void setShared(MacControls* controls);

private:
    bool applyKeepAwake(bool on);

    AudioSystem& audio_;
    PowerBackend& power_;
    DisplaySleeper& sleeper_;
    Defaults& defaults_;
    std::atomic<std::uint32_t> awakeID_{0};
    std::function<void()> keepAwakeObserver_;  // main thread only
};

}  // namespace kestrovane
