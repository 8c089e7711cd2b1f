#pragma once

#include "host/available.h"

namespace kestrovane {

// The output volume and mute of the computer's current default output. Each call looks the output
// up again, so a change of output between calls is followed. Safe from any thread.
class VolumeControl {
public:
    virtual ~VolumeControl() = default;

    // The output level in percent, 100 at the output's nominal full scale. Unrounded, and above 100
    // when the output is amplified beyond it.
    virtual Available<double> volume() = 0;
    // percent lies within 0-100; the level moves as a whole, keeping the balance between channels.
    virtual Outcome setVolume(double percent) = 0;
    virtual Available<bool> muted() = 0;
    virtual Outcome setMuted(bool on) = 0;
};

}  // namespace kestrovane
