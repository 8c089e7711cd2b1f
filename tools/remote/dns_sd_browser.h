#pragma once

// Finds helpers announced by DNS-SD through the system's avahi-daemon.

#include <chrono>
#include <stdexcept>
#include <vector>

#include "remote_format.h"

namespace kestrovane::remote {

// avahi-daemon cannot be reached, or the browse could not start.
class BrowseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Browses for the helper's service type for at most `limit`, resolving each instance found. Ends early once
// the daemon says its cache is exhausted and every resolution has finished. Throws BrowseError.
std::vector<FoundService> browseHelpers(std::chrono::milliseconds limit);

}  // namespace kestrovane::remote
