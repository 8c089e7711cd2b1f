#pragma once

// Where the broker is and how to log in to it. Pure, apart from reading the login file.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrovane {
class SecretStore;
}

namespace kestrovane::mqtt {

struct BrokerAddress {
    bool tls = false;  // mqtts://: TLS, the broker's certificate verified against its name
    std::string host;
    std::uint16_t port = 1883;

    std::string text() const;
    bool operator==(const BrokerAddress&) const = default;
};

// mqtt://HOST[:PORT] (port 1883 by default) or mqtts://HOST[:PORT] (8883); an IPv6 host in
// brackets. A user name or password in the address is refused: they belong in the login file,
// where no process list or shell history shows them.
std::variant<BrokerAddress, std::string> parseBrokerUrl(std::string_view text);

struct Login {
    std::string username;
    std::string password;
    // Certificates that sign the broker's, for a broker with a certificate of its own authority
    // (PEM); without one the system's authorities are used.
    std::string caFile;
    bool operator==(const Login&) const = default;
};

// Lines "username=...", "password=...", "ca-file=..." (blank lines and lines starting with "#"
// ignored). The reason when a line is not one of these.
std::variant<Login, std::string> parseLogin(std::string_view text);

// What is wrong with a login file of this status: absent when it is a regular file of `self`
// that no other user can read or change.
std::optional<std::string> loginFileProblem(bool isRegular, uid_t owner, mode_t mode, uid_t self);

// The login file in the helper's settings folder (or the --data-dir folder): absent when there is
// none; the reason, and no login, when it cannot be used.
std::variant<std::monostate, Login, std::string> readLogin(const std::filesystem::path& file);
inline constexpr const char* kLoginFileName = "mqtt-login";

// The broker's password in the desktop keyring: an item with the attributes service =
// kKeyringService and account = the broker's user name, as
// `secret-tool store --label=... service com.vandermil.kestrovane.mqtt account USER` makes it.
inline constexpr const char* kKeyringService = "com.vandermil.kestrovane.mqtt";

// The login once the keyring has been asked, for a login file that gives no password (or no
// file): the password of the file's user name, or, when the file names no user, the one login
// the keyring holds. A login file with a password is used as it is and the keyring is not asked.
// The reason, and the login as it was, when the keyring holds several logins and the file names
// none of them. Blocks while the keyring answers.
struct KeyringResult {
    std::optional<Login> login;
    std::optional<std::string> problem;
    bool fromKeyring = false;
};
KeyringResult withKeyringPassword(std::optional<Login> fromFile, SecretStore& keyring);

// The back-off between tries to reach the broker: 1 s, doubling up to 30 s.
std::chrono::milliseconds nextDelay(std::chrono::milliseconds previous);
inline constexpr std::chrono::milliseconds kFirstDelay{1000};
inline constexpr std::chrono::milliseconds kMaxDelay{30000};

}  // namespace kestrovane::mqtt
