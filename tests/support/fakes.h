#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <numeric>
#include <vector>

#include "platform/clock.h"
#include "platform/serial_queue.h"

namespace kestrovane::test {

class FakeClock final : public Clock {
public:
    explicit FakeClock(double t = 1'700'000'000.0) : t_(t) {}
    double now() const override { return t_; }
    void set(double t) { t_ = t; }
    void advance(double seconds) { t_ += seconds; }

private:
    double t_;
};

// Records every pause instead of sleeping.
class RecordingSleeper final : public Sleeper {
public:
    void sleepMicros(std::uint32_t micros) override {
        std::lock_guard lock(mutex_);
        pauses_.push_back(micros);
    }
    std::vector<std::uint32_t> pauses() const {
        std::lock_guard lock(mutex_);
        return pauses_;
    }
    std::uint64_t total() const {
        std::lock_guard lock(mutex_);
        return std::accumulate(pauses_.begin(), pauses_.end(), std::uint64_t{0});
    }
    void clear() {
        std::lock_guard lock(mutex_);
        pauses_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> pauses_;
};

// A serial queue that runs nothing until the test says so, with virtual time for delayed tasks.
class ManualQueue final : public SerialQueue {
public:
    void post(Task task) override { ready_.push_back(std::move(task)); }
    void postAfter(std::chrono::milliseconds delay, Task task) override {
        delayed_.emplace(now_ + delay, std::move(task));
    }
    bool isCurrent() const override { return running_; }

    // Runs ready tasks, including those they post, until none is left. Returns how many ran.
    int drain() {
        int n = 0;
        while (!ready_.empty()) {
            Task t = std::move(ready_.front());
            ready_.erase(ready_.begin());
            running_ = true;
            t();
            running_ = false;
            ++n;
        }
        return n;
    }
    // Moves virtual time forward, making due delayed tasks ready (in due order), then drains.
    int advance(std::chrono::milliseconds by) {
        now_ += by;
        while (!delayed_.empty() && delayed_.begin()->first <= now_) {
            ready_.push_back(std::move(delayed_.begin()->second));
            delayed_.erase(delayed_.begin());
        }
        return drain();
    }
    std::size_t pendingDelayed() const { return delayed_.size(); }
    std::chrono::milliseconds now() const { return now_; }

private:
    std::vector<Task> ready_;
    std::multimap<std::chrono::milliseconds, Task> delayed_;
    std::chrono::milliseconds now_{0};
    bool running_ = false;
};

}  // namespace kestrovane::test
