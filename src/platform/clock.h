#pragma once

#include <chrono>
#include <cstdint>

namespace kestrovane {

// Wall-clock time in seconds since 1970-01-01 00:00 UTC, with fraction. Injected wherever a
// decision depends on the time, so tests can stand exactly on an edge.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;
};

class SystemClock final : public Clock {
public:
    double now() const override;
    static SystemClock& instance();
};

// Seconds on a clock that never jumps (CLOCK_MONOTONIC), for spans that must not change when the
// wall clock is set: how long something has been on screen, for one.
class SteadyClock final : public Clock {
public:
    double now() const override;
    static SteadyClock& instance();
};

// Blocking pauses (the DDC/CI timing). Injected so tests can check every pause without waiting.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleepMicros(std::uint32_t micros) = 0;
};

class RealSleeper final : public Sleeper {
public:
    void sleepMicros(std::uint32_t micros) override;
    static RealSleeper& instance();
};

}  // namespace kestrovane
