#include "host/mac_controls.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace kestrovane {

namespace {

std::atomic<MacControls*> sharedControls{nullptr};

constexpr AudioAddress volumeAt(std::uint32_t element) {
    return {AudioSelector::volumeScalar, AudioScope::output, element};
}
constexpr AudioAddress muteAddress{AudioSelector::mute, AudioScope::output, 0};

}  // namespace

MacControls::MacControls(AudioSystem& audio, PowerBackend& power, DisplaySleeper& sleeper, Defaults& defaults)
    : audio_(audio), power_(power), sleeper_(sleeper), defaults_(defaults) {}

std::optional<int> MacControls::volume() {
    const auto device = audio_.defaultOutputDevice();
    if (!device) return std::nullopt;

    std::vector<float> readings;
    auto readElement = [&](std::uint32_t element) {
        if (!audio_.has(*device, volumeAt(element))) return;
        if (auto v = audio_.getFloat(*device, volumeAt(element))) readings.push_back(*v);
    };
    readElement(0);
    if (readings.empty()) {
        readElement(1);
        readElement(2);
    }
    if (readings.empty()) return std::nullopt;

    // The arithmetic stays in 32-bit floats so the percentage matches what the device reports.
    float sum = 0.0F;
    for (float r : readings) sum += r;
    const float percent = std::round(sum / static_cast<float>(readings.size()) * 100.0F);
    // A device reporting NaN, infinity or an absurd scalar has no meaningful volume; converting
    // such a value to int would be undefined, so it counts as unreadable.
    if (!std::isfinite(percent) || percent < static_cast<float>(std::numeric_limits<int>::min()) ||
        percent >= static_cast<float>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    return static_cast<int>(percent);
}

bool MacControls::setVolume(std::int64_t percent) {
    const auto device = audio_.defaultOutputDevice();
    if (!device) return false;

    const float scalar = static_cast<float>(std::clamp<std::int64_t>(percent, 0, 100)) / 100.0F;
    bool result = false;
    for (std::uint32_t element : {0U, 1U, 2U}) {
        const auto address = volumeAt(element);
        if (!audio_.has(*device, address)) continue;
        if (audio_.isSettable(*device, address) != std::optional<bool>(true)) continue;
        if (audio_.setFloat(*device, address, scalar)) result = true;
        // The main element carries the whole output; the channels follow it by themselves.
        if (element == 0 && result) return true;
    }
    return result;
}

std::optional<bool> MacControls::muted() {
    const auto device = audio_.defaultOutputDevice();
    if (!device) return std::nullopt;
    if (!audio_.has(*device, muteAddress)) return std::nullopt;
    const auto value = audio_.getU32(*device, muteAddress);
    if (!value) return std::nullopt;
    return *value != 0;
}

bool MacControls::setMuted(bool on) {
    const auto device = audio_.defaultOutputDevice();
    if (!device) return false;
    if (!audio_.has(*device, muteAddress)) return false;
    return audio_.setU32(*device, muteAddress, on ? 1U : 0U);
}

bool MacControls::displaySleep() {
    return sleeper_.sleepDisplays();
}

bool MacControls::setKeepAwake(bool on) {
    const bool done = applyKeepAwake(on);
    if (keepAwakeObserver_) keepAwakeObserver_();
    return done;
}

bool MacControls::applyKeepAwake(bool on) {
    if (on) {
        if (awakeID_.load() != 0) return true;
        // A failed creation yields 0, which leaves keep-awake off while the stored flag says on
        // (the next start tries again); the caller and the next state report say it is off.
        awakeID_.store(power_.createAssertion(keepAwakeName));
    } else {
        const std::uint32_t id = awakeID_.load();
        if (id == 0) {
            // Nothing is held, but a failed creation may have left "on" stored: the user's "off"
            // must still reach the store, or the next start would turn keep-awake on again.
            if (defaults_.boolean(keepAwakeKey).value_or(false)) defaults_.setBool(keepAwakeKey, false);
            return true;
        }
        power_.releaseAssertion(id);
        awakeID_.store(0);
    }
    defaults_.setBool(keepAwakeKey, on);
    return isKeepingAwake() == on;
}

void MacControls::declareUserActivity() {
    power_.declareUserActivity(userActivityName);
}

MacControls& MacControls::shared() {
    MacControls* controls = sharedControls.load();
    if (controls == nullptr) {
        std::fputs("MacControls::shared() used before setShared()\n", stderr);
        std::abort();
    }
    return *controls;
}

void MacControls::setShared(MacControls* controls) {
    sharedControls.store(controls);
}

}  // namespace kestrovane
