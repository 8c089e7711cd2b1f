/*
 * Picks the display-off command for a session and starts programs without blocking the caller,
 * leaving a background thread to collect each child's exit status.
 */
#include "host/display_sleep.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace kestrovane {

std::optional<int> launchDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the arguments by this null, hence the extra reserved slot.
    args.push_back(nullptr);

    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return std::nullopt;
    try {
        std::thread([pid] {
            // A signal can interrupt the wait, so it is repeated until the child is reaped.
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // Without a thread the child is still reaped when this process ends; the launch itself
        // succeeded.
    }
    return pid;
}

std::optional<std::vector<std::string>> displaySleepCommand(std::optional<std::string> display,
                                                            std::optional<std::string> waylandDisplay) {
    // Tested first because Xwayland sets DISPLAY in Wayland sessions too.
    if (waylandDisplay) return std::nullopt;
    if (display) return std::vector<std::string>{"/usr/bin/xset", "dpms", "force", "off"};
    return std::nullopt;
}

}  // namespace kestrovane
