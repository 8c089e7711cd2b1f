#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrovane {

// Global keyboard shortcuts through the desktop portal's GlobalShortcuts interface (KDE Plasma 6,
// GNOME 48 and later), and a desktop notification that shows what a shortcut did, replacing the
// one before. On a session without the portal it says so once and does nothing more: the user
// binds `kestrovane ctl all brightness +10` to a key in the desktop's settings instead.
//
// Everything runs on a thread of its own with its own connection to the session bus; a portal or
// notification service that does not answer holds up nothing else.
class GlobalShortcuts {
public:
    // Called on the shortcuts thread with the id of the shortcut pressed.
    using Activated = std::function<void(const std::string& id)>;

    struct Shortcut {
        std::string id;
        std::string description;
        std::string preferredTrigger;  // the portal's shortcut text, e.g. "CTRL+SHIFT+F1"
    };

    GlobalShortcuts(std::vector<Shortcut> shortcuts, Activated activated);
    ~GlobalShortcuts();

    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    void start();
    // Ends the thread; bounded (the thread looks every 100 ms).
    void stop();

    // Shows a notification, replacing the last one this helper showed. Any thread.
    void notify(const std::string& summary, const std::string& body);

private:
    static int onResponse(sd_bus_message* m, void* self, sd_bus_error* error);
    static int onActivated(sd_bus_message* m, void* self, sd_bus_error* error);
    static int onNotified(sd_bus_message* m, void* self, sd_bus_error* error);
    void run();
    void bind();
    void sendNotifications();

    std::vector<Shortcut> shortcuts_;
    Activated activated_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex notesMutex_;
    std::deque<std::pair<std::string, std::string>> notes_;

    // Thread state.
    sd_bus* bus_ = nullptr;
    std::string createRequest_;
    std::string bindRequest_;
    std::string session_;
    std::uint32_t notificationId_ = 0;
};

}  // namespace kestrovane
