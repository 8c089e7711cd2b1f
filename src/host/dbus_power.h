#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/power_control.h"

struct sd_bus;

namespace kestrovane {

// The display power of a Linux desktop session: keep-awake and wake over D-Bus, display sleep by a
// command or by the compositor.
//
// Keep-awake asks the desktop session first, since only the session's own inhibit stops the screen
// from blanking: GNOME's session manager (Inhibit with the "idle" flag), then the screensaver
// service that KDE and most other desktops offer. Both hand back a cookie to give back on release,
// and the inhibit lasts as long as our session-bus connection, so the connection is kept open while
// a cookie is held. Without a session service it takes an "idle" block inhibitor from logind on the
// system bus, which lasts exactly as long as the descriptor logind hands back is open.
//
// Wake is SimulateUserActivity of the screensaver service on the session bus.
//
// Display sleep starts the session's display-off command (see display_sleep.h) and does not wait
// for it. A Wayland session has no such command: there the compositor is asked over the session
// bus, GNOME's (Mutter's PowerSaveMode set to off) and then KDE's (the power daemon's "Turn Off
// Screen" shortcut). Display sleep reads only the options, which never change, and uses a
// connection of its own, so it may run on any thread. Every other call comes from the main thread.
class DBusPower final : public PowerControl {
public:
    struct Options {
        // D-Bus addresses ("unix:path=..."); unset means the standard system and session buses.
        std::optional<std::string> systemBus = std::nullopt;
        std::optional<std::string> sessionBus = std::nullopt;
        // The limit for each method call.
        std::uint64_t callTimeoutMicros = 1'000'000;
        // The display-off command (argv[0] a full path); unset when this session has none.
        std::optional<std::vector<std::string>> displaySleepCommand = std::nullopt;
        // Whether display sleep asks the compositor over the session bus when there is no command.
        bool displaySleepByCompositor = false;

        // The display-sleep choice for a session with these DISPLAY and WAYLAND_DISPLAY values.
        static Options forSession(std::optional<std::string> display, std::optional<std::string> waylandDisplay);
        // The same, from this process's environment; standard buses.
        static Options forThisSession();
    };

    static constexpr const char* applicationName = "Kestrovane";

    explicit DBusPower(Options options);
    ~DBusPower() override;

    DBusPower(const DBusPower&) = delete;
    DBusPower& operator=(const DBusPower&) = delete;

    Available<HoldId> keepAwake(std::string_view reason) override;
    void release(HoldId hold) override;
    Outcome wake(std::string_view reason) override;
    Outcome sleepDisplays() override;

private:
    struct InhibitorFd {
        int fd;
    };
    struct ScreenSaverCookie {
        std::uint32_t cookie;
    };
    struct SessionManagerCookie {
        std::uint32_t cookie;
    };
    using Held = std::variant<InhibitorFd, ScreenSaverCookie, SessionManagerCookie>;

    std::optional<int> inhibitWithLogind(std::string_view why);
    std::optional<std::uint32_t> inhibitWithSessionManager(std::string_view why);
    void callWithCookie(const char* service, const char* path, const char* interface, const char* method,
                        std::uint32_t cookie);
    std::optional<std::uint32_t> inhibitWithScreenSaver(std::string_view why);
    sd_bus* sessionBus();
    Outcome sleepDisplaysByCompositor() const;

    Options options_;
    sd_bus* session_ = nullptr;
    HoldId nextId_ = 1;
    std::map<HoldId, Held> held_;
};

}  // namespace kestrovane
