#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/volume_control.h"
#include "platform/clock.h"

struct pa_threaded_mainloop;
struct pa_context;

namespace kestrovane {

// Volume and mute of the default sink of a PulseAudio (or pipewire-pulse) server. The volume is the
// sink's loudest channel (PA_VOLUME_NORM = 100 %); setting it scales every channel, so the balance
// between them stays.
//
// The client library and its thread are loaded on the first call that could reach a server (one
// given here, or a default server the environment, a client configuration file, the X11 display or
// a socket in the usual places could provide): a machine without a sound server maps none of it.
//
// Every call is bounded by a fixed deadline and never waits longer; with no server, or a server
// that went away, every call is unavailable and says why. The connection is made on first use and
// made again on the next call after it broke, so a restarted server is picked up by itself. After
// an attempt to connect failed, calls give up at once until the retry delay has passed: every state
// report asks for the volume, and on a machine without a sound server each attempt costs a burst of
// system calls and thread hand-offs.
//
// While connected, the default sink is kept in a cache that the server's change notifications
// keep current, so reads need no round trip. A notification marks the cache stale until the fresh
// answer has arrived, and so does a write: a read after a write always sees the written value. A
// server that went away stops answering from the moment its hang-up reaches the connection's
// thread.
//
// Safe from any thread: round trips are serialised on one connection.
//
// Its parts, one job each: the client library's function table (pulse_library.h), the guess
// whether a server could exist at all (pulse_server_probe.h), one deadline-bounded exchange over
// the connection (pulse_call.h), and here the cache and the calls of VolumeControl.
class PulseVolume final : public VolumeControl {
public:
    static constexpr int callTimeoutMillis = 500;
    static constexpr double defaultRetryDelaySeconds = 2.0;

    // server: a PulseAudio server string ("unix:/path"); unset means the client default
    // (PULSE_SERVER, then the user's runtime dir). retryDelaySeconds: how long calls give up at
    // once after a failed attempt to connect, measured on clock.
    explicit PulseVolume(std::optional<std::string> server = std::nullopt, const Clock& clock = SystemClock::instance(),
                         double retryDelaySeconds = defaultRetryDelaySeconds);
    ~PulseVolume() override;

    PulseVolume(const PulseVolume&) = delete;
    PulseVolume& operator=(const PulseVolume&) = delete;

    Available<double> volume() override;
    Outcome setVolume(double percent) override;
    Available<bool> muted() override;
    Outcome setMuted(bool on) override;

    // What one sink looked like when it was last read.
    struct Sink {
        std::uint32_t index = 0;
        std::vector<std::uint32_t> channelVolumes;  // raw volumes, PA_VOLUME_NORM = 100 %
        bool muted = false;
    };

    // Called on the mainloop thread by the server's answers and notifications; public only so the
    // C callbacks can reach them.
    void noteContextState(pa_context* context);
    void noteSubscribed(pa_context* context, bool success);
    void noteChange(pa_context* context, unsigned eventType, std::uint32_t index);
    // True when the sink of that name is still to be read.
    bool noteDefaultSinkName(pa_context* context, const std::string& name);
    void noteSink(pa_context* context, const std::string& name, const Sink& sink);
    void noteNoSink(pa_context* context, const std::string& name);

private:
    class Call;

    // The server as this connection last heard it; guarded by cacheMutex_. Usable only while the
    // connection is subscribed to changes and neither part is stale.
    struct Cache {
        bool ready = false;       // the context reached READY and has not broken since
        bool subscribed = false;  // changes are being notified
        bool nameFresh = false;   // defaultSinkName is the server's current default
        bool sinkFresh = false;   // defaultSink is what the server has for that name now
        std::string defaultSinkName;
        std::optional<Sink> defaultSink;  // nothing: the server has no sink of that name

        bool usable() const { return ready && subscribed && nameFresh && sinkFresh; }
    };

    // f applied to the default sink, from the cache when it can answer, otherwise from the server.
    template <class T, class F>
    Available<T> fromCurrentSink(F&& f);
    // The default sink as the server has it now.
    Available<Sink> readDefaultSink(Call& call);
    void markSinkStale();
    bool isReady();
    void discardContext();
    pa_threaded_mainloop* prepareMainloop();

    std::optional<std::string> server_;
    const Clock& clock_;
    double retryDelaySeconds_;

    std::mutex mutex_;                          // one round trip at a time on the shared connection
    pa_threaded_mainloop* mainloop_ = nullptr;  // made on the first call that might reach a server
    bool mainloopFailed_ = false;               // no library or no mainloop thread: never tried again
    pa_context* context_ = nullptr;
    double retryAt_ = 0.0;     // no attempt to connect before this time; guarded by mutex_
    std::string unreachable_;  // why the last attempt to connect failed; guarded by mutex_

    // Taken last and held briefly, by callers and by the mainloop thread: never wait on anything
    // while holding it.
    std::mutex cacheMutex_;
    Cache cache_;
};

}  // namespace kestrovane
