#pragma once

#include <cstdint>
#include <string_view>

#include "host/available.h"

namespace kestrovane {

// The computer's display power as the desktop session offers it: keeping the displays from idling
// into sleep, waking them, and turning them off now.
//
// keepAwake, release and wake are called from the main thread only; sleepDisplays from the thread
// that executes commands, so it must not touch what the others change.
class PowerControl {
public:
    // Names one held keep-awake inhibit; never 0.
    using HoldId = std::uint32_t;

    virtual ~PowerControl() = default;

    // Holds an inhibit of idle display sleep until release(), with the given user-visible reason.
    virtual Available<HoldId> keepAwake(std::string_view reason) = 0;
    // Ends an inhibit made by keepAwake; unknown ids are ignored.
    virtual void release(HoldId hold) = 0;
    // Tells the session a local user is active, which wakes sleeping displays.
    virtual Outcome wake(std::string_view reason) = 0;
    // Asks for the displays to be turned off now, without waiting for it to happen. Done when the
    // request went out; not done when this session offers no way or the request could not start.
    virtual Outcome sleepDisplays() = 0;
};

}  // namespace kestrovane
