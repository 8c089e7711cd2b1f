/*
 * Sorts one request head into a verdict along two paths. judge() asks HttpPage whether the head
 * wants a WebSocket: if not, HttpPage's parser supplies the Host; if so, upgradeFields() gathers
 * Host and Origin itself, keeping repeats visible. On both paths a Host goes through
 * parseAuthority(), whose normalized form lets plain equality decide whether it names this
 * computer or matches an origin. No state is kept between calls.
 */
#include "server/request_gate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "server/http_page.h"

namespace kestrovane::RequestGate {

namespace {

char lower(char c) {
    // tolower() is undefined for a negative char, so bytes above 127 go through unsigned char
    // first.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "desk.local." and "desk.local" are one name.
std::string normalName(std::string_view name) {
    // Takes off one dot only: "desk.." becomes "desk.", which parseAuthority() then refuses, and
    // "." becomes empty.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return lowered(name);
}

bool isNameChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '-' || c == '.' || c == '_';
}

std::optional<std::uint16_t> parsePort(std::string_view digits) {
    // "host:" has an empty port, which means the default one.
    if (digits.empty()) return std::uint16_t{80};
    // Five digits at most keep the sum below 100000, so it cannot overflow; "70000" gets through
    // here and fails the range check below.
    if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool isIPv4(std::string_view host) {
    // inet_pton needs a terminated string, hence the copy. It takes four decimal parts only, so
    // "127.1" is no address here.
    std::array<unsigned char, 4> bytes{};
    return inet_pton(AF_INET, std::string(host).c_str(), bytes.data()) == 1;
}

// The fields an upgrade's verdict depends on, read line by line as the WebSocket layer will read
// them. Absent when a header line is folded: then nobody can say which value a field has.
struct UpgradeFields {
    // These views point into the head given to upgradeFields() and are valid only while its buffer
    // lives. Repeated fields each get an entry, so judge() can count them.
    std::vector<std::string_view> hosts;
    std::vector<std::string_view> origins;
};

std::optional<UpgradeFields> upgradeFields(std::string_view head) {
    UpgradeFields fields;
    bool first = true;
    while (!head.empty()) {
        const auto eol = head.find('\n');
        auto line = head.substr(0, eol);
        head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The request line is no field, though its target may hold a colon.
        if (first) {
            first = false;
            continue;
        }
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') return std::nullopt;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto name = trim(line.substr(0, colon));
        const auto value = trim(line.substr(colon + 1));
        if (iequals(name, "host")) fields.hosts.push_back(value);
        if (iequals(name, "origin")) fields.origins.push_back(value);
    }
    return fields;
}

}  // namespace

std::optional<Authority> parseAuthority(std::string_view text) {
    if (text.empty() || text.size() > 255) return std::nullopt;
    Authority out;
    std::string_view port;
    bool hasPort = false;
    // An IPv6 address has colons of its own, so the port is looked for only after the closing
    // bracket. In "[::1]:8080" the bracket is at 4: the address is the 3 characters from 1, and
    // the rest is ":8080".
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string inner(text.substr(1, close - 1));
        std::array<unsigned char, 16> bytes{};
        if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
        // One address has many spellings ("::1", "0:0::1"); compare the canonical one.
        std::array<char, INET6_ADDRSTRLEN> canonical{};
        if (inet_ntop(AF_INET6, bytes.data(), canonical.data(), canonical.size()) == nullptr) return std::nullopt;
        out.host = "[" + std::string(canonical.data()) + "]";
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            hasPort = true;
            port = rest.substr(1);
        }
    } else {
        // Splitting at the first colon leaves any further one in the port, where parsePort()
        // refuses it: "a:1:2" has the port "1:2".
        const auto colon = text.find(':');
        auto name = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            hasPort = true;
            port = text.substr(colon + 1);
        }
        if (name.empty() || !std::all_of(name.begin(), name.end(), isNameChar)) return std::nullopt;
        out.host = normalName(name);
        if (out.host.empty() || out.host.back() == '.') return std::nullopt;
    }
    if (hasPort) {
        const auto number = parsePort(port);
        if (!number) return std::nullopt;
        out.port = *number;
    }
    return out;
}

std::vector<std::string> ownNames(std::string_view hostName, std::string_view advertisedName) {
    std::vector<std::string> names{"localhost"};
    const auto add = [&names](std::string name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    };
    const auto host = normalName(hostName);
    add(host);
    // "Desk.example.org" adds "desk.example.org", "desk" and "desk.local". Without a dot, find()
    // gives npos, the label is the whole name, and add() drops the repeat.
    const auto label = host.substr(0, host.find('.'));
    add(label);
    if (!label.empty()) add(label + ".local");
    add(normalName(advertisedName));
    return names;
}

bool namesThisComputer(const Authority& host, const std::vector<std::string>& ownNames) {
    // front() needs a non-empty host, which parseAuthority() guarantees.
    if (host.host.front() == '[') return true;  // parseAuthority lets only IPv6 addresses in brackets
    if (isIPv4(host.host)) return true;
    return std::find(ownNames.begin(), ownNames.end(), host.host) != ownNames.end();
}

bool isOwnOrigin(std::string_view origin, const Authority& host) {
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() || !iequals(origin.substr(0, scheme.size()), scheme)) return false;
    const auto authority = parseAuthority(origin.substr(scheme.size()));
    return authority && *authority == host;
}

Verdict judge(std::string_view head, const std::vector<std::string>& ownNames) {
    if (!HttpPage::asksForWebSocket(head)) {
        const auto request = HttpPage::parse(head);
        if (!request) return Verdict::Malformed;
        // An HTTP/1.0 request may leave Host out, but then it does not say which computer it is
        // for; a browser always says.
        const auto hostField = request->header("host");
        const auto host = hostField ? parseAuthority(*hostField) : std::nullopt;
        if (!host || !namesThisComputer(*host, ownNames)) return Verdict::Misdirected;
        return Verdict::Page;
    }
    const auto fields = upgradeFields(head);
    // Two Host lines are refused even when they agree.
    if (!fields || fields->hosts.size() > 1) return Verdict::Malformed;
    if (fields->hosts.empty()) {
        // Only a program that is not a browser page sends neither; the WebSocket layer judges the
        // rest of its upgrade.
        return fields->origins.empty() ? Verdict::WebSocket : Verdict::Misdirected;
    }
    const auto host = parseAuthority(fields->hosts.front());
    // This comes before the origin check, because an origin that equals a foreign Host would
    // otherwise pass as the helper's own.
    if (!host || !namesThisComputer(*host, ownNames)) return Verdict::Misdirected;
    if (fields->origins.empty()) return Verdict::WebSocket;
    // Several Origin fields end in Forbidden, even if each would match alone.
    if (fields->origins.size() == 1 && isOwnOrigin(fields->origins.front(), *host)) return Verdict::WebSocket;
    return Verdict::Forbidden;
}

int status(Verdict verdict) {
    switch (verdict) {
        case Verdict::Malformed:
            return 400;
        case Verdict::Misdirected:
            return 421;
        case Verdict::Forbidden:
            return 403;
        case Verdict::Page:
        case Verdict::WebSocket:
            break;
    }
    return 0;
}

}  // namespace kestrovane::RequestGate
