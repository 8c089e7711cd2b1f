#include "pairing/libsecret_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/lazy_library.h"
#include "platform/log.h"

namespace kestrovane {

namespace {

// libsecret and the GLib/GIO stack under it are loaded when the keyring is first asked for, not
// linked: with --data-dir, or without a session bus, the helper never maps them. The header gives
// the types; the functions come from this table (see platform/lazy_library.h).
#define KV_SECRET_FUNCTIONS(X)                \
    X(secret_password_clear_sync)             \
    X(secret_password_search_sync)            \
    X(secret_retrievable_get_attributes)      \
    X(g_hash_table_lookup)                    \
    X(g_hash_table_unref)                     \
    X(g_list_free_full)                       \
    X(secret_password_lookup_binary_sync)     \
    X(secret_password_store_binary_sync)      \
    X(secret_value_get)                       \
    X(secret_value_new)                       \
    X(secret_value_unref)                     \
    X(g_dbus_connection_call_sync)            \
    X(g_dbus_connection_close_sync)           \
    X(g_dbus_connection_new_for_address_sync) \
    X(g_error_free)                           \
    X(g_object_unref)                         \
    X(g_variant_check_format_string)          \
    X(g_variant_get)                          \
    X(g_variant_new)                          \
    X(g_variant_unref)

struct SecretFunctions {
    KV_SECRET_FUNCTIONS(KV_LIBRARY_FUNCTION)
};

// Loaded once per process; absent when it is missing or lacks a function (GLib's come from
// libsecret's own dependencies, which the handle searches too).
constinit LazyLibrary<SecretFunctions> secretLibrary("libsecret-1.so.0",
                                                     [](SecretFunctions& table, LibrarySymbols& symbols) {
                                                         KV_SECRET_FUNCTIONS(KV_LIBRARY_RESOLVE)
                                                     });

// Used only after secretLibrary.load() succeeded: a store exists only once available() said yes.
const SecretFunctions& lib() {
    return secretLibrary.functions();
}

constexpr int kProbeTimeoutMs = 3000;

SecretSchema schemaFor(const std::string& name, bool matchName) {
    SecretSchema v{};
    v.name = name.c_str();
    // Items that other programs store (secret-tool) carry no schema name to match.
    v.flags = matchName ? SECRET_SCHEMA_NONE : SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
}

// Owns a GError and yields its message; the message never holds secret data.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error != nullptr) lib().g_error_free(error);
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
std::optional<Bytes> lookup(const SecretSchema* schema, const std::string& service, const std::string& account,
                            bool& failed) {
    ErrorHolder err;
    SecretValue* value = lib().secret_password_lookup_binary_sync(schema, nullptr, &err.error, "service",
                                                                  service.c_str(), "account", account.c_str(), nullptr);
    failed = err.error != nullptr;
    if (value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* data = lib().secret_value_get(value, &length);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    Bytes out(bytes, bytes + length);
    lib().secret_value_unref(value);
    return out;
}

}  // namespace

LibsecretStore::LibsecretStore()
    : schemaName_("com.vandermil.kestrovane.pair"),
      matchSchemaName_(true),
      service_(kPairKeyService),
      label_("Kestrovane pair key"),
      what_("Secret Service (libsecret)") {}

LibsecretStore::LibsecretStore(ForeignItems, std::string service, std::string label)
    : schemaName_("com.vandermil.kestrovane.foreign"),
      matchSchemaName_(false),
      service_(std::move(service)),
      label_(std::move(label)),
      what_("Secret Service (libsecret), service " + service_) {}

bool LibsecretStore::available() {
    const auto address = sessionBusAddress();
    if (!address || !secretLibrary.load()) return false;
    ErrorHolder err;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus =
        lib().g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr, &err.error);
    if (bus == nullptr) return false;
    // A service without a default collection would have to prompt for one on the first store,
    // which a helper cannot answer; such a service does not count.
    GVariant* reply = lib().g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
        lib().g_variant_new("(s)", "default"), nullptr, G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, &err.error);
    bool ok = false;
    if (reply != nullptr) {
        if (lib().g_variant_check_format_string(reply, "(&o)", FALSE)) {
            const gchar* path = nullptr;
            lib().g_variant_get(reply, "(&o)", &path);
            ok = path != nullptr && std::string_view(path) != "/";
        }
        lib().g_variant_unref(reply);
    }
    lib().g_dbus_connection_close_sync(bus, nullptr, nullptr);
    lib().g_object_unref(bus);
    return ok;
}

bool LibsecretStore::add(const std::string& account, const Bytes& secret) {
    if (!secretLibrary.load()) return false;
    std::lock_guard lock(mutex_);
    const SecretSchema schema = schemaFor(schemaName_, matchSchemaName_);
    SecretValue* value = lib().secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                                static_cast<gssize>(secret.size()), "application/octet-stream");
    ErrorHolder err;
    // Storing with the same attributes replaces the existing item.
    const gboolean stored = lib().secret_password_store_binary_sync(
        &schema, SECRET_COLLECTION_DEFAULT, label_.c_str(), value, nullptr, &err.error, "service", service_.c_str(),
        "account", account.c_str(), nullptr);
    lib().secret_value_unref(value);
    if (!stored || err.error != nullptr) {
        say("keys: a secret could not be stored in the Secret Service: " + err.message(), Priority::error);
        return false;
    }
    return true;
}

std::optional<Bytes> LibsecretStore::get(const std::string& account) {
    if (!secretLibrary.load()) return std::nullopt;
    std::lock_guard lock(mutex_);
    const SecretSchema schema = schemaFor(schemaName_, matchSchemaName_);
    bool failed = false;
    return lookup(&schema, service_, account, failed);
}

bool LibsecretStore::remove(const std::string& account) {
    if (!secretLibrary.load()) return false;
    std::lock_guard lock(mutex_);
    const SecretSchema schema = schemaFor(schemaName_, matchSchemaName_);
    ErrorHolder err;
    lib().secret_password_clear_sync(&schema, nullptr, &err.error, "service", service_.c_str(), "account",
                                     account.c_str(), nullptr);
    if (err.error != nullptr) return false;
    // Clearing skips items it cannot unlock; only an empty lookup proves nothing is left.
    bool failed = false;
    const bool left = lookup(&schema, service_, account, failed).has_value();
    return !left && !failed;
}

std::optional<std::vector<std::string>> LibsecretStore::accounts() {
    if (!secretLibrary.load()) return std::nullopt;
    std::lock_guard lock(mutex_);
    const SecretSchema schema = schemaFor(schemaName_, matchSchemaName_);
    ErrorHolder err;
    // Attributes are readable without unlocking, so a locked keyring still lists its items.
    GList* items = lib().secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &err.error, "service",
                                                     service_.c_str(), nullptr);
    if (err.error != nullptr) {
        if (items != nullptr) lib().g_list_free_full(items, lib().g_object_unref);
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (GList* i = items; i != nullptr; i = i->next) {
        GHashTable* attributes = lib().secret_retrievable_get_attributes(static_cast<SecretRetrievable*>(i->data));
        if (attributes == nullptr) continue;
        if (const auto* account = static_cast<const char*>(lib().g_hash_table_lookup(attributes, "account"))) {
            out.emplace_back(account);
        }
        lib().g_hash_table_unref(attributes);
    }
    if (items != nullptr) lib().g_list_free_full(items, lib().g_object_unref);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string LibsecretStore::describe() const {
    return what_;
}

}  // namespace kestrovane
