#pragma once

#include "app/options.h"

namespace kestrovane {

// Runs the helper with its tray icon, panel and pair approval window until the user quits. Returns
// the process status; like the headless shell it may end the process itself once the event loop
// is done, since work queued on the service threads refers to each other.
int runTray(const AppOptions& options);

}  // namespace kestrovane
