#pragma once

#include <pulse/pulseaudio.h>

#include "platform/lazy_library.h"

namespace kestrovane {

// The sound server's client library, loaded on first use rather than linked: it brings two dozen
// libraries (sound file codecs, X11, D-Bus) that a machine without a sound server would map and
// initialise for nothing at every start. The header gives the types; the functions come from this
// table (see platform/lazy_library.h).
#define KV_PULSE_FUNCTIONS(X)              \
    X(pa_context_connect)                  \
    X(pa_context_disconnect)               \
    X(pa_context_errno)                    \
    X(pa_context_get_server_info)          \
    X(pa_context_get_sink_info_by_index)   \
    X(pa_context_get_sink_info_by_name)    \
    X(pa_context_get_state)                \
    X(pa_context_new)                      \
    X(pa_context_set_sink_mute_by_index)   \
    X(pa_context_set_sink_volume_by_index) \
    X(pa_context_set_state_callback)       \
    X(pa_context_set_subscribe_callback)   \
    X(pa_context_subscribe)                \
    X(pa_context_unref)                    \
    X(pa_cvolume_max)                      \
    X(pa_cvolume_scale)                    \
    X(pa_cvolume_set)                      \
    X(pa_gettimeofday)                     \
    X(pa_operation_cancel)                 \
    X(pa_operation_get_state)              \
    X(pa_operation_set_state_callback)     \
    X(pa_operation_unref)                  \
    X(pa_threaded_mainloop_free)           \
    X(pa_threaded_mainloop_get_api)        \
    X(pa_threaded_mainloop_lock)           \
    X(pa_threaded_mainloop_new)            \
    X(pa_threaded_mainloop_signal)         \
    X(pa_threaded_mainloop_start)          \
    X(pa_threaded_mainloop_stop)           \
    X(pa_threaded_mainloop_unlock)         \
    X(pa_threaded_mainloop_wait)           \
    X(pa_timeval_add)

struct PulseFunctions {
    KV_PULSE_FUNCTIONS(KV_LIBRARY_FUNCTION)
};

// Loads the library once per process; false when it is missing or lacks a function, in which case
// the helper runs as on a machine without a sound server.
bool loadPulseLibrary();

// The functions. Everything that calls them runs only once a mainloop exists, which needs the
// library: by then the table is filled.
const PulseFunctions& pulse();

// Wakes whoever waits on the mainloop (a call waiting for its answer or its deadline).
inline void signalMainloop(pa_threaded_mainloop* mainloop) {
    pulse().pa_threaded_mainloop_signal(mainloop, 0);
}

}  // namespace kestrovane
