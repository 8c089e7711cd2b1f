#include "pairing/libsecret_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/log.h"

namespace kestrovane {

namespace {

constexpr const char* kLabel = "Kestrovane pair key";
constexpr int kProbeTimeoutMs = 3000;

const std::string& serviceName() {
    static const std::string name(kPairKeyService);
    return name;
}

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "com.vandermil.kestrovane.pair";
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

// Owns a GError and yields its message; the message never holds secret data.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error != nullptr) g_error_free(error);
    }
    std::string message() const { return error != nullptr ? error->message : "unknown error"; }
};

// The session bus address, without ever letting GLib autolaunch a bus: the variable, else the
// per-user bus socket, else none.
std::optional<std::string> sessionBusAddress() {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env != nullptr && *env != '\0') return std::string(env);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return std::nullopt;
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return "unix:path=" + socket;
}

// Looks an item up. Absent with failed == false: there is none; failed == true: the service
// could not answer.
std::optional<Bytes> lookup(const std::string& account, bool& failed) {
    ErrorHolder err;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err.error, "service",
                                                            serviceName().c_str(), "account", account.c_str(), nullptr);
    failed = err.error != nullptr;
    if (value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    Bytes out(bytes, bytes + length);
    secret_value_unref(value);
    return out;
}

}  // namespace

bool LibsecretStore::available() {
    const auto address = sessionBusAddress();
    if (!address) return false;
    ErrorHolder err;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr, &err.error);
    if (bus == nullptr) return false;
    // A service without a default collection would have to prompt for one on the first store,
    // which a helper cannot answer; such a service does not count.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
        g_variant_new("(s)", "default"), nullptr, G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, &err.error);
    bool ok = false;
    if (reply != nullptr) {
        if (g_variant_check_format_string(reply, "(&o)", FALSE)) {
            const gchar* path = nullptr;
            g_variant_get(reply, "(&o)", &path);
            ok = path != nullptr && std::string_view(path) != "/";
        }
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return ok;
}

bool LibsecretStore::add(const std::string& account, const Bytes& secret) {
    std::lock_guard lock(mutex_);
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "application/octet-stream");
    ErrorHolder err;
    // Storing with the same attributes replaces the existing item.
    const gboolean stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, kLabel, value, nullptr, &err.error,
                                          "service", serviceName().c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored || err.error != nullptr) {
        say("secrets: a pair key could not be stored in the Secret Service: " + err.message());
        return false;
    }
    return true;
}

std::optional<Bytes> LibsecretStore::get(const std::string& account) {
    std::lock_guard lock(mutex_);
    bool failed = false;
    return lookup(account, failed);
}

bool LibsecretStore::remove(const std::string& account) {
    std::lock_guard lock(mutex_);
    ErrorHolder err;
    secret_password_clear_sync(schema(), nullptr, &err.error, "service", serviceName().c_str(), "account",
                               account.c_str(), nullptr);
    if (err.error != nullptr) return false;
    // Clearing skips items it cannot unlock; only an empty lookup proves nothing is left.
    bool failed = false;
    const bool left = lookup(account, failed).has_value();
    return !left && !failed;
}

std::string LibsecretStore::describe() const {
    return "Secret Service (libsecret)";
}

}  // namespace kestrovane
