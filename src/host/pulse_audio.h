#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/audio_device.h"

struct pa_threaded_mainloop;
struct pa_context;

namespace kestrovane {

// The audio system as a PulseAudio (or pipewire-pulse) server shows it: the default sink is the
// output device, its index the device id. Element 0 of 'volm' is the sink's overall volume (the
// loudest channel, 1.0 = 100 %), elements 1 and 2 its first two channels; 'mute' element 0 is the
// sink's mute.
//
// Every call is bounded by a fixed deadline and never waits longer; with no server, or a server
// that went away, readers give nothing and writers false. The connection is made on first use and
// made again on the next call after it broke, so a restarted server is picked up by itself.
//
// Safe from any thread: calls are serialised on one connection.
class PulseAudioSystem final : public AudioSystem {
public:
    static constexpr int callTimeoutMillis = 500;

    // server: a PulseAudio server string ("unix:/path"); unset means the client default
    // (PULSE_SERVER, then the user's runtime dir).
    explicit PulseAudioSystem(std::optional<std::string> server = std::nullopt);
    ~PulseAudioSystem() override;

    PulseAudioSystem(const PulseAudioSystem&) = delete;
    PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

    std::optional<std::uint32_t> defaultOutputDevice() override;
    bool has(std::uint32_t device, AudioAddress address) override;
    std::optional<bool> isSettable(std::uint32_t device, AudioAddress address) override;
    std::optional<float> getFloat(std::uint32_t device, AudioAddress address) override;
    std::optional<std::uint32_t> getU32(std::uint32_t device, AudioAddress address) override;
    bool setFloat(std::uint32_t device, AudioAddress address, float value) override;
    bool setU32(std::uint32_t device, AudioAddress address, std::uint32_t value) override;

    // What one sink looked like when it was last read.
    struct Sink {
        std::uint32_t index = 0;
        std::vector<std::uint32_t> channelVolumes;  // raw volumes, PA_VOLUME_NORM = 100 %
        bool muted = false;
    };

private:
    class Call;

    std::optional<Sink> sink(Call& call, std::uint32_t device);
    std::optional<Sink> snapshotFor(std::uint32_t device);

    std::optional<std::string> server_;
    std::mutex mutex_;  // one call at a time on the shared connection
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    // The sink read by the last defaultOutputDevice(): the reads that follow it in one volume or
    // mute query are answered from it, so a query costs one round trip.
    std::optional<Sink> snapshot_;
};

}  // namespace kestrovane
