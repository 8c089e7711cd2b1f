/*
 * Implements the real clocks and the real pause with POSIX time calls, each offered as one shared
 * object created on first use.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace kestrovane {

double SystemClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

SystemClock& SystemClock::instance() {
    static SystemClock clock;
    return clock;
}

double SteadyClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

SteadyClock& SteadyClock::instance() {
    static SteadyClock clock;
    return clock;
}

void RealSleeper::sleepMicros(std::uint32_t micros) {
    // nanosleep needs tv_nsec below one billion: 1500000 microseconds become 1 second and
    // 500000000 nanoseconds.
    timespec req{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    timespec rem{};
    // A signal ends the sleep early; going on with the remainder keeps the pause from being cut
    // short.
    while (nanosleep(&req, &rem) == -1 && errno == EINTR) {
        req = rem;
    }
}

RealSleeper& RealSleeper::instance() {
    static RealSleeper sleeper;
    return sleeper;
}

}  // namespace kestrovane
