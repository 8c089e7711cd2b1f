/*
 * Keeps the screen on, wakes it or turns it off by sending D-Bus method calls and falling back to
 * another service when one fails. Each exchange goes through one helper that turns an error or a
 * timeout into a null reply. Keep-awake stores what it obtained, a descriptor or a cookie, in a
 * map under a hold id, and release looks the id up to undo it by the matching route. Cookie and
 * wake calls share one session connection, opened on first use; logind and compositor requests
 * each open and close their own.
 */
#include "host/dbus_power.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host/display_sleep.h"

namespace kestrovane {

namespace {

constexpr const char* screenSaverService = "org.freedesktop.ScreenSaver";
constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* screenSaverInterface = "org.freedesktop.ScreenSaver";
constexpr const char* sessionManagerService = "org.gnome.SessionManager";
constexpr const char* sessionManagerPath = "/org/gnome/SessionManager";
constexpr const char* sessionManagerInterface = "org.gnome.SessionManager";
// GsmInhibitorFlag: inhibit the session being marked idle, which is what blanks the screen.
constexpr std::uint32_t sessionManagerInhibitIdle = 8;
// Also passed as the interface name in the Properties.Set call, since Mutter uses the same string
// for both.
constexpr const char* mutterDisplayConfigService = "org.gnome.Mutter.DisplayConfig";
constexpr const char* mutterDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
// Mutter's PowerSaveMode values follow DPMS: 0 on, 1 standby, 2 suspend, 3 off.
constexpr std::int32_t mutterPowerSaveOff = 3;
constexpr const char* kdeShortcutService = "org.kde.kglobalaccel";
constexpr const char* kdePowerShortcutsPath = "/component/org_kde_powerdevil";
constexpr const char* kdeShortcutInterface = "org.kde.kglobalaccel.Component";
constexpr const char* kdeTurnOffScreen = "Turn Off Screen";

// Opens a bus connection; the standard bus when no address is given. Returns nullptr on failure.
sd_bus* openBus(const std::optional<std::string>& address, bool system) {
    // Stays null if opening fails, so callers need only one null check. A connection that is
    // returned belongs to the caller, who must pass it to closeBus.
    sd_bus* bus = nullptr;
    if (!address) {
        const int r = system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
        return r < 0 ? nullptr : bus;
    }
    if (sd_bus_new(&bus) < 0) return nullptr;
    // A bus made from a bare address is treated as a direct peer unless it is marked as a bus
    // client. The mark must come before the start, because it makes the connection register with
    // the bus daemon and get a name of its own.
    if (sd_bus_set_address(bus, address->c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

void closeBus(sd_bus* bus) {
    // Flushing first lets queued messages leave before the connection is closed.
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
}

// One method call with a deadline. The reply (when the call succeeded) belongs to the caller.
sd_bus_message* call(sd_bus* bus, sd_bus_message* request, std::uint64_t timeoutMicros) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(bus, request, timeoutMicros, &error, &reply);
    // The error text is dropped: callers only distinguish a reply from none, and they word their
    // own reasons.
    sd_bus_error_free(&error);
    if (r < 0) {
        sd_bus_message_unref(reply);
        return nullptr;
    }
    return reply;
}

// Sends a built Inhibit request (and frees it either way): the cookie the session answers with.
std::optional<std::uint32_t> cookieFrom(sd_bus* bus, sd_bus_message* request, bool built, std::uint64_t timeoutMicros) {
    // An optional keeps a cookie of 0 apart from a failure, so 0 still counts as an inhibit that
    // was obtained.
    std::optional<std::uint32_t> result;
    if (built) {
        if (sd_bus_message* reply = call(bus, request, timeoutMicros)) {
            std::uint32_t cookie = 0;
            if (sd_bus_message_read(reply, "u", &cookie) >= 0) result = cookie;
            sd_bus_message_unref(reply);
        }
    }
    // Needed even when built is false: the message may have been created before appending its
    // arguments failed. Unref of a null message does nothing.
    sd_bus_message_unref(request);
    return result;
}

// Sends a built request (and frees it either way); true when it was answered without an error.
bool answered(sd_bus* bus, sd_bus_message* request, bool built, std::uint64_t timeoutMicros) {
    bool ok = false;
    if (built) {
        sd_bus_message* reply = call(bus, request, timeoutMicros);
        // Only the arrival of a reply counts; its contents are not read.
        ok = reply != nullptr;
        sd_bus_message_unref(reply);
    }
    sd_bus_message_unref(request);
    return ok;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset. With WAYLAND_DISPLAY empty and DISPLAY
    // ":0", the session is therefore treated as X11 and gets the xset command.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

DBusPower::Options DBusPower::Options::forSession(std::optional<std::string> display,
                                                  std::optional<std::string> waylandDisplay) {
    Options options;
    options.displaySleepCommand = kestrovane::displaySleepCommand(display, waylandDisplay);
    // With both variables set, as under Xwayland, there is no command and the compositor is asked.
    // With neither set, both routes stay off and sleepDisplays reports that there is no way.
    options.displaySleepByCompositor = waylandDisplay.has_value();
    return options;
}

DBusPower::Options DBusPower::Options::forThisSession() {
    return forSession(environment("DISPLAY"), environment("WAYLAND_DISPLAY"));
}

// No connection is made here, so a missing bus shows up only as a failed call later.
DBusPower::DBusPower(Options options) : options_(std::move(options)) {}

DBusPower::~DBusPower() {
    // Only descriptors need closing one by one. Cookies are not handed back individually, because
    // their inhibits end with the session connection closed below.
    for (auto& [id, held] : held_) {
        if (auto* fd = std::get_if<InhibitorFd>(&held)) ::close(fd->fd);
    }
    closeBus(session_);
}

std::optional<int> DBusPower::inhibitWithLogind(std::string_view why) {
    sd_bus* bus = openBus(options_.systemBus, true);
    if (bus == nullptr) return std::nullopt;
    std::optional<int> result;
    sd_bus_message* request = nullptr;
    const std::string reason(why);
    if (sd_bus_message_new_method_call(bus, &request, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "Inhibit") >= 0 &&
        sd_bus_message_append(request, "ssss", "idle", applicationName, reason.c_str(), "block") >= 0) {
        if (sd_bus_message* reply = call(bus, request, options_.callTimeoutMicros)) {
            int fd = -1;
            // The descriptor belongs to the reply; keep a duplicate of our own.
            if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
                // The duplicate must outlive the reply, whose unref closes the original.
                // Close-on-exec keeps a launched display-off command from inheriting it, which
                // would keep the inhibitor alive after release. The 3 keeps the copy clear of
                // standard input, output and error.
                const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
                if (own >= 0) result = own;
            }
            sd_bus_message_unref(reply);
        }
    }
    sd_bus_message_unref(request);
    // The inhibitor lives in the descriptor, not in the connection.
    closeBus(bus);
    return result;
}

sd_bus* DBusPower::sessionBus() {
    // Zero means closed and a negative result is an error; either way the connection is replaced.
    // The returned pointer stays owned by this object, so callers must not close it or keep it
    // across another call to this method.
    if (session_ != nullptr && sd_bus_is_open(session_) <= 0) {
        closeBus(session_);
        session_ = nullptr;
    }
    if (session_ == nullptr) session_ = openBus(options_.sessionBus, false);
    return session_;
}

std::optional<std::uint32_t> DBusPower::inhibitWithScreenSaver(std::string_view why) {
    sd_bus* bus = sessionBus();
    if (bus == nullptr) return std::nullopt;
    sd_bus_message* request = nullptr;
    const std::string reason(why);
    const bool built = sd_bus_message_new_method_call(bus, &request, screenSaverService, screenSaverPath,
                                                      screenSaverInterface, "Inhibit") >= 0 &&
                       sd_bus_message_append(request, "ss", applicationName, reason.c_str()) >= 0;
    return cookieFrom(bus, request, built, options_.callTimeoutMicros);
}

std::optional<std::uint32_t> DBusPower::inhibitWithSessionManager(std::string_view why) {
    sd_bus* bus = sessionBus();
    if (bus == nullptr) return std::nullopt;
    sd_bus_message* request = nullptr;
    const std::string reason(why);
    const bool built = sd_bus_message_new_method_call(bus, &request, sessionManagerService, sessionManagerPath,
                                                      sessionManagerInterface, "Inhibit") >= 0 &&
                       sd_bus_message_append(request, "susu", applicationName, std::uint32_t{0}, reason.c_str(),
                                             sessionManagerInhibitIdle) >= 0;
    return cookieFrom(bus, request, built, options_.callTimeoutMicros);
}

void DBusPower::callWithCookie(const char* service, const char* path, const char* interface, const char* method,
                               std::uint32_t cookie) {
    sd_bus* bus = sessionBus();
    if (bus == nullptr) return;
    sd_bus_message* request = nullptr;
    if (sd_bus_message_new_method_call(bus, &request, service, path, interface, method) >= 0 &&
        sd_bus_message_append(request, "u", cookie) >= 0) {
        // The reply is freed unread and a failure is ignored, since release has no way to report
        // one.
        sd_bus_message_unref(call(bus, request, options_.callTimeoutMicros));
    }
    sd_bus_message_unref(request);
}

Available<PowerControl::HoldId> DBusPower::keepAwake(std::string_view reason) {
    std::optional<Held> held;
    // The first service to succeed ends the chain, so a hold has exactly one kind of handle.
    // Logind comes last because its idle block does not by itself stop the desktop from blanking
    // the screen.
    if (auto cookie = inhibitWithSessionManager(reason)) {
        held = SessionManagerCookie{*cookie};
    } else if (auto screenSaver = inhibitWithScreenSaver(reason)) {
        held = ScreenSaverCookie{*screenSaver};
    } else if (auto fd = inhibitWithLogind(reason)) {
        held = InhibitorFd{*fd};
    }
    // Returning before an id is drawn means that a failed attempt leaves neither an entry nor a
    // used-up id.
    if (!held) return Unavailable{"neither the session manager, a screensaver service nor logind took an inhibit"};
    HoldId id = nextId_++;
    if (id == 0) id = nextId_++;  // 0 means "none" to callers
    held_.emplace(id, *held);
    return id;
}

void DBusPower::release(HoldId hold) {
    const auto it = held_.find(hold);
    // An unknown id is ignored, so releasing the same hold twice does not close a descriptor
    // number that may since have been reused.
    if (it == held_.end()) return;
    if (const auto* fd = std::get_if<InhibitorFd>(&it->second)) {
        ::close(fd->fd);
    } else if (const auto* cookie = std::get_if<ScreenSaverCookie>(&it->second)) {
        // D-Bus method names are case-sensitive: this service spells it UnInhibit, the session
        // manager Uninhibit.
        callWithCookie(screenSaverService, screenSaverPath, screenSaverInterface, "UnInhibit", cookie->cookie);
    } else if (const auto* session = std::get_if<SessionManagerCookie>(&it->second)) {
        callWithCookie(sessionManagerService, sessionManagerPath, sessionManagerInterface, "Uninhibit",
                       session->cookie);
    }
    // The entry goes even if the service did not answer, so a release is never retried.
    held_.erase(it);
}

Outcome DBusPower::wake(std::string_view reason) {
    // SimulateUserActivity takes no reason, so the reason for waking is not sent anywhere.
    (void)reason;
    sd_bus* bus = sessionBus();
    if (bus == nullptr) return Unavailable{"no session bus"};
    sd_bus_message* request = nullptr;
    const bool built = sd_bus_message_new_method_call(bus, &request, screenSaverService, screenSaverPath,
                                                      screenSaverInterface, "SimulateUserActivity") >= 0;
    if (!answered(bus, request, built, options_.callTimeoutMicros)) {
        return Unavailable{"no screensaver service took the user activity"};
    }
    return Done{};
}

Outcome DBusPower::sleepDisplays() {
    const auto& command = options_.displaySleepCommand;
    // An empty command counts as none, which also keeps front() valid in the message below. Done
    // here means only that the process started, not that the displays went dark.
    if (command && !command->empty()) {
        if (!launchDetached(*command)) return Unavailable{"could not start " + command->front()};
        return Done{};
    }
    if (options_.displaySleepByCompositor) return sleepDisplaysByCompositor();
    return Unavailable{"this session has no display-off command"};
}

// On the command thread: a connection of its own, never the main thread's session connection.
Outcome DBusPower::sleepDisplaysByCompositor() const {
    sd_bus* bus = openBus(options_.sessionBus, false);
    if (bus == nullptr) return Unavailable{"no session bus"};
    sd_bus_message* request = nullptr;
    // In "ssv" the variant takes two arguments: its own type, "i", and then the 32-bit value.
    bool built = sd_bus_message_new_method_call(bus, &request, mutterDisplayConfigService, mutterDisplayConfigPath,
                                                "org.freedesktop.DBus.Properties", "Set") >= 0 &&
                 sd_bus_message_append(request, "ssv", mutterDisplayConfigService, "PowerSaveMode", "i",
                                       mutterPowerSaveOff) >= 0;
    bool done = answered(bus, request, built, options_.callTimeoutMicros);
    // A missing Mutter, an error and a timeout all lead here. Each attempt has its own limit, so
    // with the default of 1,000,000 microseconds two silent services take about two seconds.
    if (!done) {
        // The first request has already been freed by answered; clearing the pointer prevents a
        // second unref if creating the next message fails.
        request = nullptr;
        built = sd_bus_message_new_method_call(bus, &request, kdeShortcutService, kdePowerShortcutsPath,
                                               kdeShortcutInterface, "invokeShortcut") >= 0 &&
                sd_bus_message_append(request, "s", kdeTurnOffScreen) >= 0;
        done = answered(bus, request, built, options_.callTimeoutMicros);
    }
    closeBus(bus);
    if (!done) return Unavailable{"neither GNOME's nor KDE's compositor took the request to turn the displays off"};
    return Done{};
}

}  // namespace kestrovane
