#pragma once

#include <filesystem>
#include <string>

namespace kestrovane {

// The name people know this computer by: the pretty host name from machine-info, else the host
// name, else "Mac" (the name phones already show for a computer that gives none).
std::string computerName(const std::filesystem::path& machineInfo = "/etc/machine-info");

// The system's host name (gethostname), or empty.
std::string hostName();

// The parsing step on its own, for tests: PRETTY_HOSTNAME from machine-info text (shell-style
// quoting), or empty.
std::string prettyHostnameFrom(const std::string& machineInfoText);

}  // namespace kestrovane
