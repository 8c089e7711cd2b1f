#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "app/system_events.h"

namespace kestrovane {

UdevDrmMonitor::UdevDrmMonitor(SerialQueue& queue, std::function<void(const std::string& action)> onEvent,
                               Options options)
    : queue_(queue), onEvent_(std::move(onEvent)) {
    // Without a running udev daemon nothing arrives on udev's multicast group; keep quiet then.
    std::error_code ec;
    if (!std::filesystem::exists(options.udevRunDir / "control", ec)) return;

    udev_ = udev_new();
    if (udev_ == nullptr) return;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (monitor_ == nullptr || wakeFd_ < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "drm", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
        return;  // the destructor releases what was made
    }
    thread_ = std::thread([this] { run(); });
}

UdevDrmMonitor::~UdevDrmMonitor() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (udev_ != nullptr) udev_unref(udev_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void UdevDrmMonitor::run() {
    pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) != 0) {
            // The monitor's socket does not block: a message the filter dropped gives no device.
            udev_device* device = udev_monitor_receive_device(monitor_);
            if (device == nullptr) continue;
            const char* actionText = udev_device_get_action(device);
            std::string action = actionText != nullptr ? actionText : "";
            udev_device_unref(device);
            if (action == "change" || action == "add" || action == "remove") {
                queue_.post([onEvent = onEvent_, action] { onEvent(action); });
            }
        } else if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return;
        }
    }
}

}  // namespace kestrovane
