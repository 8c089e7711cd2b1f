#pragma once

#include <QString>
#include <string>

#include "discovery/discovery_status.h"

namespace kestrovane {

// What the panel shows where the monitor list would be: why none was found and what to do about it,
// in the desktop's language. Empty when there are monitors to list.
QString discoveryText(const DiscoveryStatus& status);

// Why phones cannot find the helper by DNS-SD, in the desktop's language, from the advertiser's
// last change ("daemon not running, waiting for it", "registration failed: ..."). The change itself
// is the responder's own English, kept for the log and the tooltip.
QString advertisementText(const std::string& change);

}  // namespace kestrovane
