#include "ctl/global_shortcuts.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/log.h"

namespace kestrovane {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr std::uint64_t kCallMicroseconds = 5'000'000;

std::string pathOrString(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) < 0) return {};
    const char* text = nullptr;
    if ((type == 's' || type == 'o') && sd_bus_message_read_basic(m, type, &text) >= 0 && text) return text;
    return {};
}

}  // namespace

GlobalShortcuts::GlobalShortcuts(std::vector<Shortcut> shortcuts, Activated activated)
    : shortcuts_(std::move(shortcuts)), activated_(std::move(activated)) {}

GlobalShortcuts::~GlobalShortcuts() {
    stop();
}

void GlobalShortcuts::start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void GlobalShortcuts::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void GlobalShortcuts::notify(const std::string& summary, const std::string& body) {
    std::lock_guard lock(notesMutex_);
    notes_.emplace_back(summary, body);
}

void GlobalShortcuts::run() {
    if (sd_bus_open_user(&bus_) < 0) {
        say("shortcuts: no session bus; bind `kestrovane ctl all brightness +10` to a key instead");
        return;
    }
    std::uint32_t version = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_get_property_trivial(bus_, kPortal, kPortalPath, kShortcutsInterface, "version", &error, 'u', &version) <
        0) {
        say("shortcuts: this desktop offers no global shortcuts to programs; bind `kestrovane ctl all brightness "
            "+10` to a key in its keyboard settings instead");
        sd_bus_error_free(&error);
        bus_ = sd_bus_flush_close_unref(bus_);
        return;
    }
    sd_bus_match_signal(bus_, nullptr, nullptr, nullptr, "org.freedesktop.portal.Request", "Response",
                        &GlobalShortcuts::onResponse, this);
    sd_bus_match_signal(bus_, nullptr, nullptr, kPortalPath, kShortcutsInterface, "Activated",
                        &GlobalShortcuts::onActivated, this);
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_, kPortal, kPortalPath, kShortcutsInterface, "CreateSession", &error, &reply, "a{sv}", 2,
                           "handle_token", "s", "kestrovane_create", "session_handle_token", "s", "kestrovane") >= 0) {
        const char* path = nullptr;
        if (sd_bus_message_read(reply, "o", &path) >= 0 && path) createRequest_ = path;
    } else {
        say(std::string("shortcuts: the portal refused a session: ") + (error.message ? error.message : "no reason"));
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);

    while (!stopping_) {
        int r = 0;
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) break;
        sendNotifications();
        sd_bus_wait(bus_, 100'000);
    }
    bus_ = sd_bus_flush_close_unref(bus_);
}

int GlobalShortcuts::onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<GlobalShortcuts*>(userdata);
    const char* pathText = sd_bus_message_get_path(m);
    const std::string path = pathText ? pathText : "";
    std::uint32_t response = 2;
    if (sd_bus_message_read(m, "u", &response) < 0) return 0;
    if (path == self->createRequest_) {
        if (response == 0 && sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
            while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                const char* key = nullptr;
                sd_bus_message_read(m, "s", &key);
                if (key && std::strcmp(key, "session_handle") == 0 &&
                    sd_bus_message_enter_container(m, 'v', nullptr) > 0) {
                    self->session_ = pathOrString(m);
                    sd_bus_message_exit_container(m);
                } else {
                    sd_bus_message_skip(m, "v");
                }
                sd_bus_message_exit_container(m);
            }
        }
        if (self->session_.empty()) {
            say("shortcuts: the portal gave no session (answer " + std::to_string(response) + ")");
            return 0;
        }
        self->bind();
    } else if (path == self->bindRequest_) {
        say(response == 0 ? "shortcuts: bound through the desktop portal"
                          : "shortcuts: the desktop did not bind them (answer " + std::to_string(response) + ")");
    }
    return 0;
}

void GlobalShortcuts::bind() {
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    bool ok =
        sd_bus_message_new_method_call(bus_, &call, kPortal, kPortalPath, kShortcutsInterface, "BindShortcuts") >= 0 &&
        sd_bus_message_append(call, "o", session_.c_str()) >= 0 &&
        sd_bus_message_open_container(call, 'a', "(sa{sv})") >= 0;
    for (const auto& s : shortcuts_) {
        ok = ok && sd_bus_message_open_container(call, 'r', "sa{sv}") >= 0 &&
             sd_bus_message_append(call, "s", s.id.c_str()) >= 0 &&
             sd_bus_message_append(call, "a{sv}", 2, "description", "s", s.description.c_str(), "preferred_trigger",
                                   "s", s.preferredTrigger.c_str()) >= 0 &&
             sd_bus_message_close_container(call) >= 0;
    }
    ok = ok && sd_bus_message_close_container(call) >= 0 && sd_bus_message_append(call, "s", "") >= 0 &&
         sd_bus_message_append(call, "a{sv}", 1, "handle_token", "s", "kestrovane_bind") >= 0 &&
         sd_bus_call(bus_, call, kCallMicroseconds, &error, &reply) >= 0;
    const char* path = nullptr;
    if (ok && sd_bus_message_read(reply, "o", &path) >= 0 && path) {
        bindRequest_ = path;
    } else {
        say(std::string("shortcuts: the portal refused the shortcuts: ") +
            (error.message ? error.message : "no reason"));
    }
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
}

int GlobalShortcuts::onActivated(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<GlobalShortcuts*>(userdata);
    const char* session = nullptr;
    const char* id = nullptr;
    if (sd_bus_message_read(m, "os", &session, &id) < 0 || !session || !id) return 0;
    if (self->session_ != session) return 0;
    if (self->activated_) self->activated_(id);
    return 0;
}

int GlobalShortcuts::onNotified(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<GlobalShortcuts*>(userdata);
    std::uint32_t id = 0;
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "u", &id) >= 0) {
        self->notificationId_ = id;
    }
    return 0;
}

void GlobalShortcuts::sendNotifications() {
    std::deque<std::pair<std::string, std::string>> notes;
    {
        std::lock_guard lock(notesMutex_);
        notes.swap(notes_);
    }
    for (const auto& [summary, body] : notes) {
        // Replaces the last one, so a held key shows one notification that changes.
        sd_bus_call_method_async(bus_, nullptr, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", "Notify", &GlobalShortcuts::onNotified, this,
                                 "susssasa{sv}i", "Kestrovane", notificationId_, "video-display", summary.c_str(),
                                 body.c_str(), 0, 1, "transient", "b", 1, 1500);
    }
}

}  // namespace kestrovane
