#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/power.h"

namespace kestrovane {

// Starts an executable (argv[0] is its path; no shell, no PATH search) without waiting for it.
// A detached thread reaps the child so it never lingers as a zombie. Returns the child's process
// id, or nothing when it could not be started.
std::optional<int> launchDetached(const std::vector<std::string>& argv);

// The command that turns the displays off in the current desktop session, chosen from its
// environment: under X11 (DISPLAY set, no WAYLAND_DISPLAY) the DPMS force-off of xset; on Wayland
// there is no compositor-neutral command, so nothing.
std::optional<std::vector<std::string>> displaySleepCommand(std::optional<std::string> display,
                                                            std::optional<std::string> waylandDisplay);

// Launches a fixed display-off command; with no command it does nothing and says so.
class CommandDisplaySleeper final : public DisplaySleeper {
public:
    explicit CommandDisplaySleeper(std::optional<std::vector<std::string>> command) : command_(std::move(command)) {}
    // Picks the command from this process's environment.
    static CommandDisplaySleeper forThisSession();

    bool sleepDisplays() override;
    const std::optional<std::vector<std::string>>& command() const { return command_; }

private:
    std::optional<std::vector<std::string>> command_;
};

}  // namespace kestrovane
