#include "mqtt/broker_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "pairing/secret_store.h"
#include "platform/defaults.h"

namespace kestrovane::mqtt {

std::string BrokerAddress::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::variant<BrokerAddress, std::string> parseBrokerUrl(std::string_view text) {
    BrokerAddress a;
    if (text.starts_with("mqtt://")) {
        text.remove_prefix(7);
    } else if (text.starts_with("mqtts://")) {
        text.remove_prefix(8);
        a.tls = true;
        a.port = 8883;
    } else {
        return std::string("the broker's address starts with mqtt:// or mqtts://");
    }
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.find('@') != std::string_view::npos) {
        return std::string("put the user name and password in the login file, not in the address");
    }
    if (text.find_first_of("/?# \t") != std::string_view::npos) return std::string("the address has a path or spaces");
    std::string_view portText;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::string("an IPv6 address lacks its \"]\"");
        a.host = std::string(text.substr(1, close - 1));
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::string("unexpected text after the IPv6 address");
            portText = rest.substr(1);
        }
    } else {
        const auto colon = text.find(':');
        a.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) portText = text.substr(colon + 1);
    }
    if (a.host.empty()) return std::string("the address has no host");
    if (!portText.empty() || text.ends_with(':')) {
        unsigned n = 0;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), n);
        if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || n == 0 || n > 65535) {
            return std::string("the port is a number from 1 to 65535");
        }
        a.port = static_cast<std::uint16_t>(n);
    }
    return a;
}

std::variant<Login, std::string> parseLogin(std::string_view text) {
    Login login;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        const std::string_view key = line.substr(0, eq);
        if (eq == std::string_view::npos) return "line " + std::to_string(lineNumber) + " has no \"=\"";
        const std::string value(line.substr(eq + 1));
        if (key == "username") {
            login.username = value;
        } else if (key == "password") {
            login.password = value;
        } else if (key == "ca-file") {
            login.caFile = value;
        } else {
            return "line " + std::to_string(lineNumber) + ": unknown key \"" + std::string(key) + "\"";
        }
    }
    if (login.username.empty() && !login.password.empty()) return std::string("a password without a username");
    return login;
}

std::optional<std::string> loginFileProblem(bool isRegular, uid_t owner, mode_t mode, uid_t self) {
    if (!isRegular) return "is not a regular file";
    if (owner != self) return "belongs to another user";
    if ((mode & 077) != 0) return "can be read by other users (chmod 600 it)";
    return std::nullopt;
}

std::variant<std::monostate, Login, std::string> readLogin(const std::filesystem::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return std::monostate{};
    if (const auto problem = loginFileProblem(S_ISREG(st.st_mode), st.st_uid, st.st_mode, ::geteuid())) {
        return file.string() + " " + *problem + "; not used";
    }
    const auto read = readPrivateFile(file, 64 * 1024);
    if (read.status != PrivateFileRead::Status::ok) return file.string() + " cannot be read: " + read.reason;
    auto parsed = parseLogin(read.bytes);
    if (auto* why = std::get_if<std::string>(&parsed)) return file.string() + ": " + *why;
    return std::get<Login>(parsed);
}

KeyringResult withKeyringPassword(std::optional<Login> fromFile, SecretStore& keyring) {
    KeyringResult out{std::move(fromFile), std::nullopt, false};
    if (out.login && !out.login->password.empty()) return out;
    std::string user = out.login ? out.login->username : std::string();
    if (user.empty()) {
        const auto accounts = keyring.accounts();
        if (!accounts || accounts->empty()) return out;
        if (accounts->size() > 1) {
            out.problem =
                "the keyring holds logins for several users; name the one to use in the file mqtt-login "
                "(username=...)";
            return out;
        }
        user = accounts->front();
    }
    const auto secret = keyring.get(user);
    if (!secret) return out;
    if (!out.login) out.login = Login{};
    out.login->username = user;
    out.login->password.assign(secret->begin(), secret->end());
    out.fromKeyring = true;
    return out;
}

std::chrono::milliseconds nextDelay(std::chrono::milliseconds previous) {
    return std::clamp(previous * 2, kFirstDelay, kMaxDelay);
}

}  // namespace kestrovane::mqtt
