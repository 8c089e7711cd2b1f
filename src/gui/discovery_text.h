#pragma once

#include <QString>

#include "discovery/discovery_status.h"

namespace kestrovane {

// What the panel shows where the monitor list would be: why none was found and what to do about it,
// in the desktop's language. Empty when there are monitors to list.
QString discoveryText(const DiscoveryStatus& status);

}  // namespace kestrovane
