#pragma once

#include <cstdint>
#include <string_view>

namespace kestrovane {

// Power management of the desktop session: an assertion that keeps the displays from idling into
// sleep, and the declaration of user activity that wakes them. Called from the main thread only.
class PowerBackend {
public:
    virtual ~PowerBackend() = default;

    // Holds a keep-displays-awake assertion with the given user-visible reason; returns its
    // identifier, or 0 when it could not be created.
    virtual std::uint32_t createAssertion(std::string_view name) = 0;
    // Releases an assertion made by createAssertion; unknown identifiers are ignored.
    virtual void releaseAssertion(std::uint32_t id) = 0;
    // Tells the session a local user is active, which wakes sleeping displays. The outcome is not
    // reported: there is nothing a caller could do about a failure.
    virtual void declareUserActivity(std::string_view name) = 0;
};

// Puts the displays to sleep at once without waiting for it to happen.
class DisplaySleeper {
public:
    virtual ~DisplaySleeper() = default;
    // True when the request went out (the command was started); false when this session offers no
    // way to do it or the command could not be started.
    virtual bool sleepDisplays() = 0;
};

}  // namespace kestrovane
