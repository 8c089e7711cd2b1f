#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/power.h"

struct sd_bus;

namespace kestrovane {

// Keep-awake and wake over D-Bus.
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
// Not thread-safe: every call comes from the main thread.
class DBusPowerBackend final : public PowerBackend {
public:
    struct Options {
        // D-Bus addresses ("unix:path=..."); unset means the standard system and session buses.
        std::optional<std::string> systemBus;
        std::optional<std::string> sessionBus;
        // The limit for each method call.
        std::uint64_t callTimeoutMicros = 1'000'000;
    };

    static constexpr const char* applicationName = "Kestrovane";

    DBusPowerBackend() : DBusPowerBackend(Options{}) {}
    explicit DBusPowerBackend(Options options);
    ~DBusPowerBackend() override;

    DBusPowerBackend(const DBusPowerBackend&) = delete;
    DBusPowerBackend& operator=(const DBusPowerBackend&) = delete;

    std::uint32_t createAssertion(std::string_view name) override;
    void releaseAssertion(std::uint32_t id) override;
    void declareUserActivity(std::string_view name) override;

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

    Options options_;
    sd_bus* session_ = nullptr;
    std::uint32_t nextId_ = 1;
    std::map<std::uint32_t, Held> held_;
};

}  // namespace kestrovane
