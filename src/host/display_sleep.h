#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrovane {

// Starts an executable (argv[0] is its path; no shell, no PATH search) without waiting for it.
// A detached thread reaps the child so it never lingers as a zombie. Returns the child's process
// id, or nothing when it could not be started.
std::optional<int> launchDetached(const std::vector<std::string>& argv);

// The command that turns the displays off in the current desktop session, chosen from its
// environment: under X11 (DISPLAY set, no WAYLAND_DISPLAY) the DPMS force-off of xset; on Wayland
// there is no compositor-neutral command, so nothing (the compositor is asked over D-Bus instead).
std::optional<std::vector<std::string>> displaySleepCommand(std::optional<std::string> display,
                                                            std::optional<std::string> waylandDisplay);

}  // namespace kestrovane
