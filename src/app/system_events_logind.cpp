#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "app/system_events.h"

namespace kestrovane {

namespace {

constexpr const char* logindName = "org.freedesktop.login1";
// Only the two calls of the set-up wait for an answer; a bus that does not answer in this time
// is treated as absent.
constexpr std::uint64_t setupTimeoutMicros = 2'000'000;

sd_bus* openBus(const std::optional<std::string>& address) {
    sd_bus* bus = nullptr;
    if (!address) {
        if (sd_bus_open_system(&bus) < 0) return nullptr;
        return bus;
    }
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address->c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

bool nameHasOwner(sd_bus* bus, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int has = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           &error, &reply, "s", name) >= 0) {
        if (sd_bus_message_read(reply, "b", &has) < 0) has = 0;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return has != 0;
}

// Milliseconds until sd-bus's next deadline, for poll(); -1 when it has none.
int pollTimeout(sd_bus* bus) {
    std::uint64_t deadline = 0;
    if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == std::numeric_limits<std::uint64_t>::max()) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowMicros =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    if (deadline <= nowMicros) return 0;
    const std::uint64_t millis = (deadline - nowMicros + 999) / 1000;
    return millis > 60'000 ? 60'000 : static_cast<int>(millis);
}

}  // namespace

LogindSleepMonitor::LogindSleepMonitor(SerialQueue& queue, std::function<void(bool start)> onPrepareForSleep,
                                       Options options)
    : queue_(queue), onPrepareForSleep_(std::move(onPrepareForSleep)) {
    bus_ = openBus(options.systemBus);
    if (bus_ == nullptr) return;
    sd_bus_set_method_call_timeout(bus_, setupTimeoutMicros);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0 || !nameHasOwner(bus_, logindName)) {
        close();
        return;
    }
    const auto handler = [](sd_bus_message* message, void* userdata, sd_bus_error*) -> int {
        auto* self = static_cast<LogindSleepMonitor*>(userdata);
        int start = 0;
        if (sd_bus_message_read(message, "b", &start) < 0) return 0;
        self->queue_.post([onPrepareForSleep = self->onPrepareForSleep_, start] { onPrepareForSleep(start != 0); });
        return 0;
    };
    // The match is in place when this returns, so no signal sent after construction is missed.
    if (sd_bus_match_signal(bus_, &match_, logindName, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                            "PrepareForSleep", handler, this) < 0) {
        close();
        return;
    }
    thread_ = std::thread([this] { run(); });
}

LogindSleepMonitor::~LogindSleepMonitor() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    close();
}

void LogindSleepMonitor::close() {
    if (match_ != nullptr) match_ = sd_bus_slot_unref(match_);
    if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

void LogindSleepMonitor::run() {
    for (;;) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return;  // the bus went away; nothing more will come
        if (r > 0) continue;
        const int events = sd_bus_get_events(bus_);
        if (events < 0) return;
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(events), 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, pollTimeout(bus_)) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
    }
}

}  // namespace kestrovane
