#include "host/pulse_library.h"

namespace kestrovane {

namespace {

constinit LazyLibrary<PulseFunctions> pulseLibrary("libpulse.so.0", [](PulseFunctions& table, LibrarySymbols& symbols) {
    KV_PULSE_FUNCTIONS(KV_LIBRARY_RESOLVE)
});

}  // namespace

bool loadPulseLibrary() {
    return pulseLibrary.load();
}

const PulseFunctions& pulse() {
    return pulseLibrary.functions();
}

}  // namespace kestrovane
