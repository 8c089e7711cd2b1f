#pragma once

#include <pulse/pulseaudio.h>

#include <mutex>
#include <string>

#include "host/pulse_volume.h"

namespace kestrovane {

// One bounded exchange with the server: holds the call lock and the mainloop lock for its whole
// life and arms a timer at the deadline (PulseVolume::callTimeoutMillis) that wakes every wait.
// While backing off after a failed attempt to connect it touches neither the mainloop nor the
// server. The connection itself, and the mainloop thread it runs on, are made here on first use.
class PulseVolume::Call {
public:
    explicit Call(PulseVolume& owner);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    // Why the connection or the last operation failed.
    const std::string& why() const { return why_; }

    // The connected context, connecting (again) when there is none or the last one broke, unless
    // the last attempt failed less than the retry delay ago.
    pa_context* context();

    // Waits for an operation until it reports done, ends some other way (the connection broke) or
    // the deadline passes; an unfinished operation is cancelled so its callback never runs later.
    bool finish(pa_operation* op, const bool& done);

private:
    pa_context* fail(std::string why);
    // A failed attempt to connect: the next ones wait for the retry delay and give the same reason.
    pa_context* failed(const char* why);

    static void onDeadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);

    PulseVolume& owner_;
    std::lock_guard<std::mutex> guard_;
    pa_threaded_mainloop* mainloop_;
    pa_mainloop_api* api_ = nullptr;
    pa_time_event* timer_ = nullptr;
    bool timedOut_ = false;
    std::string why_;
};

}  // namespace kestrovane
