#include "host/host_controls.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace kestrovane {

HostControls::HostControls(VolumeControl& volume, PowerControl& power, Defaults& defaults)
    : volume_(volume), power_(power), defaults_(defaults) {}

Available<int> HostControls::volumeReading() {
    const Available<double> level = volume_.volume();
    if (!level) return Unavailable{level.whyNot()};
    // Halves round away from zero. Levels above 100 are reported as they are: an output amplified
    // beyond full scale is louder than 100 %, and saying 100 would hide that.
    const double percent = std::round(*level);
    // NaN, infinity or an absurd level is no reading; converting it to int would be undefined.
    if (!std::isfinite(percent) || percent < static_cast<double>(std::numeric_limits<int>::min()) ||
        percent > static_cast<double>(std::numeric_limits<int>::max())) {
        return Unavailable{"the output reported no usable volume"};
    }
    return static_cast<int>(percent);
}

bool HostControls::setVolume(std::int64_t percent) {
    return volume_.setVolume(static_cast<double>(std::clamp<std::int64_t>(percent, 0, 100))).ok();
}

Available<bool> HostControls::mutedReading() {
    return volume_.muted();
}

bool HostControls::setMuted(bool on) {
    return volume_.setMuted(on).ok();
}

bool HostControls::displaySleep() {
    return power_.sleepDisplays().ok();
}

bool HostControls::setKeepAwake(bool on) {
    const bool done = applyKeepAwake(on);
    if (keepAwakeObserver_) keepAwakeObserver_();
    return done;
}

bool HostControls::applyKeepAwake(bool on) {
    if (on) {
        if (keepAwakeHold_.load() != 0) return true;
        // A failed inhibit leaves keep-awake off while the stored flag says on (the next start
        // tries again); the caller and the next state report say it is off.
        const Available<PowerControl::HoldId> hold = power_.keepAwake(keepAwakeName);
        keepAwakeHold_.store(hold ? *hold : 0);
    } else {
        const PowerControl::HoldId id = keepAwakeHold_.load();
        if (id == 0) {
            // Nothing is held, but a failed inhibit may have left "on" stored: the user's "off"
            // must still reach the store, or the next start would turn keep-awake on again.
            if (defaults_.boolean(keepAwakeKey).value_or(false)) defaults_.setBool(keepAwakeKey, false);
            return true;
        }
        power_.release(id);
        keepAwakeHold_.store(0);
    }
    defaults_.setBool(keepAwakeKey, on);
    return isKeepingAwake() == on;
}

bool HostControls::declareUserActivity() {
    return power_.wake(userActivityName).ok();
}

}  // namespace kestrovane
