#include "remote_format.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>
#include <sstream>
#include <tuple>

#include "capabilities/vcp.h"
#include "protocol/error_texts.h"
#include "remote_args.h"

namespace kestrovane::remote {

namespace {

std::optional<std::int64_t> codeOf(const std::string& key) {
    std::int64_t code = 0;
    const auto* end = key.data() + key.size();
    const auto [ptr, ec] = std::from_chars(key.data(), end, code);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return code;
}

// The label that makes a value readable, for the codes whose values are names rather than amounts.
std::string labelled(std::int64_t code, std::int64_t value, Language language) {
    std::string text = std::to_string(value);
    if (code == VCP::input || code == VCP::colorPreset || code == VCP::pictureMode) {
        return text + " (" + VCP::valueLabel(code, value, language) + ")";
    }
    return text;
}

void formatDisplay(std::ostringstream& out, const DisplayState& d, Language language) {
    out << "display: " << d.name << " (" << d.id << ")\n";
    // Codes in numeric order; keys that are not numbers (never sent by the helper) still show, last.
    std::set<std::pair<std::int64_t, std::string>> keys;
    for (const auto* map : {&d.values, &d.maxes}) {
        for (const auto& [key, _] : *map) {
            const auto code = codeOf(key);
            keys.emplace(code.value_or(INT64_MAX), key);
        }
    }
    for (const auto& [code, key] : keys) {
        const bool known = code != INT64_MAX;
        out << "  " << (known ? VCP::codeName(code) : key) << ": ";
        const auto value = d.values.find(key);
        if (value != d.values.end()) {
            out << (known ? labelled(code, value->second, language) : std::to_string(value->second));
        } else {
            out << "-";
        }
        if (const auto max = d.maxes.find(key); max != d.maxes.end()) out << " (max " << max->second << ")";
        out << "\n";
    }
    if (d.macInput) out << "  macInput: " << labelled(VCP::input, *d.macInput, language) << "\n";
}

}  // namespace

std::string formatState(const HostState& s, Language language) {
    std::ostringstream out;
    out << "computer: " << s.macName << " (" << s.macId << ")\n";
    if (s.displays.empty()) out << "displays: none\n";
    for (const auto& d : s.displays) formatDisplay(out, d, language);
    out << "volume: " << (s.volume ? std::to_string(*s.volume) : std::string("unknown")) << "\n";
    out << "muted: " << (s.muted ? (*s.muted ? "yes" : "no") : "unknown") << "\n";
    out << "keep-awake: " << (s.keepAwake ? "on" : "off") << "\n";
    out << "version: " << s.appVersion << "\n";
    // Only when there is something to say, so the lines above stay as scripts know them.
    if (s.scenes && !s.scenes->empty()) {
        out << "scenes:";
        for (const auto& name : *s.scenes) out << " \"" << name << "\"";
        out << "\n";
    }
    if (s.nextSchedule) {
        const auto at = static_cast<std::time_t>(s.nextSchedule->at);
        std::tm local{};
        localtime_r(&at, &local);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
        out << "next schedule: " << when << " \"" << s.nextSchedule->scene << "\"\n";
    }
    return out.str();
}

std::string formatReply(const Reply& reply, Language language) {
    std::string text = reply.ok ? std::string("ok") : ErrorText::shown(reply.message.value_or("failed"), language);
    text += "\n";
    // An ok answer with a note: a scene applied without the monitors that are not connected.
    if (reply.ok && reply.message) {
        text += ErrorText::shown(*reply.message, language);
        if (reply.skipped) {
            for (std::size_t i = 0; i < reply.skipped->size(); ++i) text += (i ? ", " : ": ") + (*reply.skipped)[i];
        }
        text += "\n";
    }
    if (reply.state) text += formatState(*reply.state, language);
    return text;
}

std::map<std::string, std::string> parseTxt(const std::vector<std::string>& entries) {
    std::map<std::string, std::string> txt;
    for (const auto& entry : entries) {
        const auto eq = entry.find('=');
        const std::string key = entry.substr(0, eq);
        if (key.empty()) continue;
        txt.emplace(key, eq == std::string::npos ? std::string() : entry.substr(eq + 1));
    }
    return txt;
}

std::string formatServices(std::vector<FoundService> services) {
    auto order = [](const FoundService& s) { return std::tie(s.name, s.address, s.port, s.host); };
    std::sort(services.begin(), services.end(), [&](const auto& a, const auto& b) { return order(a) < order(b); });
    services.erase(std::unique(services.begin(), services.end(),
                               [&](const auto& a, const auto& b) { return order(a) == order(b); }),
                   services.end());
    std::ostringstream out;
    for (const auto& s : services) {
        auto txt = [&](const char* key) {
            const auto it = s.txt.find(key);
            return it == s.txt.end() ? std::string("?") : it->second;
        };
        WsUrl url{s.address, s.port, "/"};
        out << s.name << "\t" << url.text() << "\t" << s.host << "\tid=" << txt("id") << "\tv=" << txt("v") << "\n";
    }
    return out.str();
}

}  // namespace kestrovane::remote
