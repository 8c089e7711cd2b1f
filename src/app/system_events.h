#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/serial_queue.h"

struct sd_bus;
struct sd_bus_slot;
struct udev;
struct udev_monitor;

namespace kestrovane {

// The system events the headless helper reacts to. Each source watches on a thread of its own,
// blocked in poll() beside a wake-up descriptor (no polling loop), and hands every event to the
// given queue. Where the facility is missing it stays silent and starts no thread. Destroying a
// source stops its thread and waits for it.

// Monitors plugged in, removed or changed: udev events of the "drm" subsystem.
class UdevDrmMonitor {
public:
    struct Options {
        // udev's run-time folder; without it no udev daemon sends events.
        std::filesystem::path udevRunDir = "/run/udev";
    };

    // onEvent gets the udev action ("change", "add", "remove") on `queue`.
    UdevDrmMonitor(SerialQueue& queue, std::function<void(const std::string& action)> onEvent)
        : UdevDrmMonitor(queue, std::move(onEvent), Options{}) {}
    UdevDrmMonitor(SerialQueue& queue, std::function<void(const std::string& action)> onEvent, Options options);
    ~UdevDrmMonitor();

    UdevDrmMonitor(const UdevDrmMonitor&) = delete;
    UdevDrmMonitor& operator=(const UdevDrmMonitor&) = delete;

    // Whether events are being watched.
    bool active() const { return thread_.joinable(); }

private:
    void run();

    SerialQueue& queue_;
    std::function<void(const std::string&)> onEvent_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    int wakeFd_ = -1;
    std::thread thread_;
};

// Sleep and wake: logind's PrepareForSleep signal on the system bus, true before the computer
// sleeps and false once it is awake again.
class LogindSleepMonitor {
public:
    struct Options {
        // A D-Bus address ("unix:path=..."); unset means the standard system bus.
        std::optional<std::string> systemBus;
    };

    // onPrepareForSleep gets the signal's value on `queue`, in the order the signals came.
    LogindSleepMonitor(SerialQueue& queue, std::function<void(bool start)> onPrepareForSleep)
        : LogindSleepMonitor(queue, std::move(onPrepareForSleep), Options{}) {}
    LogindSleepMonitor(SerialQueue& queue, std::function<void(bool start)> onPrepareForSleep, Options options);
    ~LogindSleepMonitor();

    LogindSleepMonitor(const LogindSleepMonitor&) = delete;
    LogindSleepMonitor& operator=(const LogindSleepMonitor&) = delete;

    // Whether the signal is being watched: the bus answered and logind is on it.
    bool active() const { return thread_.joinable(); }

private:
    void run();
    void close();

    SerialQueue& queue_;
    std::function<void(bool)> onPrepareForSleep_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* match_ = nullptr;
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace kestrovane
