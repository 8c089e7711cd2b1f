// The entry point of the tray module. The program loads this module only when it shows the tray, so
// a headless run maps none of Qt; the module takes every other symbol from the program itself.
#include "gui/tray_app.h"

extern "C" __attribute__((visibility("default"))) int kestrovane_run_tray(const kestrovane::AppOptions* options) {
    return kestrovane::runTray(*options);
}
