#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "host/available.h"
#include "host/power_control.h"
#include "host/volume_control.h"
#include "platform/defaults.h"

namespace kestrovane {

// The computer's own controls as phones and the panel see them: output volume and mute, display
// sleep, display wake and keep-awake. The rules they rely on live here (whole percentages rounded
// half away from zero, requested volumes clamped to 0-100, nothing rather than a guess when a
// value cannot be read, keep-awake held at most once and its choice kept in the settings); the
// backends only reach the system.
//
// Threads: setKeepAwake and declareUserActivity run on the main thread only; volume, muted and
// isKeepingAwake are read wherever a state report is built (the "server" thread, or "ddc" while a
// display change is pending); setVolume, setMuted and displaySleep run on the thread that executes
// commands. The only state is the keep-awake hold id, an atomic, so no lock is needed.
class HostControls {
public:
    static constexpr const char* keepAwakeKey = "keepAwake";
    static constexpr const char* keepAwakeName = "リモコンの設定で画面を消さない";
    static constexpr const char* userActivityName = "リモコンから画面をつける";

    HostControls(VolumeControl& volume, PowerControl& power, Defaults& defaults);

    HostControls(const HostControls&) = delete;
    HostControls& operator=(const HostControls&) = delete;

    // Output volume in whole percent; nothing when it cannot be read.
    std::optional<int> volume() { return volumeReading().value(); }
    // The same, or why there is none.
    Available<int> volumeReading();
    // Sets the output volume, clamped to 0-100; true when the output took it.
    bool setVolume(std::int64_t percent);
    // Output mute; nothing (never a guessed false) when it cannot be read.
    std::optional<bool> muted() { return mutedReading().value(); }
    Available<bool> mutedReading();
    bool setMuted(bool on);

    // True when the displays were asked to sleep; false when this session offers no way to.
    bool displaySleep();

    // Holds or releases the keep-awake inhibit; the choice is stored under "keepAwake" only when
    // the state actually changes. Returns whether keep-awake is now as asked.
    bool setKeepAwake(bool on);
    bool isKeepingAwake() const { return keepAwakeHold_.load() != 0; }
    // Called on the main thread after every setKeepAwake, so a switch can show the outcome.
    void setKeepAwakeObserver(std::function<void()> observer) { keepAwakeObserver_ = std::move(observer); }

    // Wakes the displays by declaring user activity; true when the session took the declaration.
    bool declareUserActivity();

private:
    bool applyKeepAwake(bool on);

    VolumeControl& volume_;
    PowerControl& power_;
    Defaults& defaults_;
    std::atomic<PowerControl::HoldId> keepAwakeHold_{0};
    std::function<void()> keepAwakeObserver_;  // main thread only
};

}  // namespace kestrovane
