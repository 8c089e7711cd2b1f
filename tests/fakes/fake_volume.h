#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "host/volume_control.h"

namespace kestrovane::test {

// An output whose answers the test sets: what a read gives (a level, or unavailable and why) and
// what a write answers. A write that is done moves what the next read gives, as a real output
// would. Records every write. Safe from any thread, as the real one is.
class FakeVolume final : public VolumeControl {
public:
    Available<double> level = 50.0;
    Available<bool> mute = false;
    Outcome volumeWrite = Done{};
    Outcome muteWrite = Done{};

    std::vector<double> volumeWrites;
    std::vector<bool> muteWrites;
    int reads = 0;
    // Called on every read, on the reading thread (set before the output is shared).
    std::function<void()> onRead;

    Available<double> volume() override {
        if (onRead) onRead();
        std::lock_guard lock(mutex_);
        ++reads;
        return level;
    }
    Outcome setVolume(double percent) override {
        std::lock_guard lock(mutex_);
        volumeWrites.push_back(percent);
        if (volumeWrite) level = percent;
        return volumeWrite;
    }
    Available<bool> muted() override {
        if (onRead) onRead();
        std::lock_guard lock(mutex_);
        ++reads;
        return mute;
    }
    Outcome setMuted(bool on) override {
        std::lock_guard lock(mutex_);
        muteWrites.push_back(on);
        if (muteWrite) mute = on;
        return muteWrite;
    }

private:
    std::mutex mutex_;
};

}  // namespace kestrovane::test
