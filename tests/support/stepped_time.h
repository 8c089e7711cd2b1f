#pragma once

#include <cstdint>
#include <mutex>
#include <numeric>
#include <vector>

#include "platform/clock.h"

namespace kestrovane::test {

// A clock that moves only when slept on: every pause is recorded and moves the clock by exactly
// that much, at no real cost. A simulated monitor timed by this clock sees exactly the pauses a
// DDCDisplay sleeping on it asked for.
class SteppedTime final : public Clock, public Sleeper {
public:
    double now() const override {
        std::lock_guard lock(mutex_);
        return 1000.0 + static_cast<double>(micros_) / 1e6;
    }
    void sleepMicros(std::uint32_t micros) override {
        std::lock_guard lock(mutex_);
        micros_ += micros;
        pauses_.push_back(micros);
    }
    std::vector<std::uint32_t> pauses() const {
        std::lock_guard lock(mutex_);
        return pauses_;
    }
    std::uint64_t elapsedMicros() const {
        std::lock_guard lock(mutex_);
        return micros_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        pauses_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t micros_ = 0;
    std::vector<std::uint32_t> pauses_;
};

}  // namespace kestrovane::test
