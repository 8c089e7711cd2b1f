#include "ctl/ctl_format.h"

#include <cmath>
#include <ctime>
#include <sstream>

#include "capabilities/vcp.h"
#include "ctl/ctl_resolve.h"
#include "protocol/wire.h"
#include "server/shown_text.h"

namespace kestrovane::ctl {

using nlohmann::json;

namespace {

std::string str(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A name that came from a phone or a monitor, made safe for a terminal.
std::string shown(const json& j, const char* key) {
    return shownText(str(j, key));
}

std::string pendingText(const json& p) {
    return "「" + shown(p, "name") + "」 asks to pair, code " + groupedCode(str(p, "code")) +
           "\ncompare it with the code on the phone; if they are the same: kestrovane ctl approve CODE\n";
}

std::string controlValue(const DisplayState& d, std::int64_t code) {
    const auto v = d.value(code);
    if (!v) return "?";
    if (d.choices(code).empty() && code != VCP::input)
        return std::to_string(*v) + "/" + std::to_string(d.maxValue(code));
    const std::string label = valueLabel(code, *v);
    return label.empty() ? std::to_string(*v) : label;
}

std::string monitorsText(const json& stateJson) {
    const auto state = macStateFromJson(stateJson);
    if (!state) return "";
    if (state->displays.empty()) return "no monitor is connected\n";
    std::ostringstream out;
    int n = 0;
    for (const DisplayState& d : state->displays) {
        out << ++n << "  " << shownText(d.name) << "  (" << d.id << ")\n";
        std::string line;
        for (const auto& f : d.features) {
            line += (line.empty() ? "   " : "  ") + VCP::codeName(f.code) + " " + controlValue(d, f.code);
        }
        if (!line.empty()) out << line << "\n";
    }
    return out.str();
}

}  // namespace

std::string groupedCode(const std::string& code) {
    return code.size() == 6 ? code.substr(0, 3) + " " + code.substr(3) : code;
}

std::string localTime(double seconds) {
    const auto t = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &tm);
    return buffer;
}

std::string formatAnswer(const json& request, const json& answer) {
    const std::string op = str(request, "op");
    const bool ok = answer.value("ok", false);
    if (!ok) {
        // The refusal's message goes to standard error; a request that waits still is shown.
        if (const auto p = answer.find("pending"); p != answer.end() && p->is_object()) return pendingText(*p);
        return "";
    }
    std::ostringstream out;
    if (op == "phones") {
        const auto& list = answer.value("phones", json::array());
        if (list.empty()) return "no phone is paired\n";
        for (const auto& p : list) {
            out << shown(p, "name") << "\tpaired " << localTime(p.value("pairedAt", 0.0)) << "\tlast seen "
                << (p.contains("lastSeen") ? localTime(p.value("lastSeen", 0.0))
                                           : std::string("not since the helper started"))
                << "\t" << str(p, "id")
                << (p.value("usedElsewhere", false) ? "\t(its pairing was used from elsewhere; must pair again)"
                    : p.value("keyMissing", false)  ? "\t(must pair again)"
                                                    : "")
                << "\n";
        }
    } else if (op == "phonesRemove") {
        const auto& r = answer.value("removed", json::object());
        out << "removed 「" << shown(r, "name") << "」 (" << str(r, "id") << ")\n";
    } else if (op == "pending") {
        const auto p = answer.find("pending");
        if (p == answer.end()) return "no pairing request is waiting\n";
        out << pendingText(*p);
    } else if (op == "decide") {
        out << str(answer, "decided") << " 「" << shown(answer.value("pending", json::object()), "name") << "」\n";
    } else if (op == "monitors") {
        out << monitorsText(answer.value("state", json::object()));
    } else if (op == "get") {
        out << answer.value("value", 0);
        if (answer.contains("label")) out << " (" << str(answer, "label") << ")";
        out << "\n";
    } else if (op == "set") {
        out << shown(answer, "name") << ": " << VCP::codeName(answer.value("control", 0)) << " "
            << answer.value("value", 0) << "\n";
    } else if (op == "all") {
        for (const auto& m : answer.value("monitors", json::array())) {
            out << shown(m, "name") << ": " << VCP::codeName(request.value("control", 0)) << " " << m.value("value", 0)
                << "\n";
        }
    } else if (op == "scenes") {
        const auto& names = answer.value("scenes", json::array());
        if (names.empty()) return "no scene is saved\n";
        for (const auto& n : names) out << (n.is_string() ? shownText(n.get<std::string>()) : std::string()) << "\n";
    } else if (op == "sceneApply") {
        out << "applied 「" << shown(answer, "scene") << "」\n";
        const auto& skipped = answer.value("skipped", json::array());
        if (!skipped.empty()) {
            out << "left out, not connected:";
            for (const auto& id : skipped) out << " " << (id.is_string() ? shownText(id.get<std::string>()) : "");
            out << "\n";
        }
    } else if (op == "refresh") {
        out << monitorsText(answer.value("state", json::object()));
    } else if (op == "status") {
        out << "helper " << str(answer, "version") << ", "
            << (answer.value("running", false) ? "listening on port " + std::to_string(answer.value("port", 0))
                                               : std::string("not listening"))
            << "\n";
        if (answer.contains("lastError")) out << "last error: " << str(answer, "lastError") << "\n";
        out << "phones: " << answer.value("phones", 0) << " paired, " << answer.value("connected", 0) << " connected\n";
        if (answer.contains("pending")) out << "pairing request waiting: 「" << shown(answer, "pending") << "」\n";
        const auto state = macStateFromJson(answer.value("state", json::object()));
        if (state) {
            out << "monitors: " << state->displays.size() << "\n";
            out << "volume: " << (state->volume ? std::to_string(*state->volume) : std::string("unknown"))
                << ", muted: " << (state->muted ? (*state->muted ? "yes" : "no") : "unknown")
                << ", keep-awake: " << (state->keepAwake ? "on" : "off") << "\n";
        }
        if (answer.contains("mqtt")) out << "home automation: " << str(answer, "mqtt") << "\n";
    }
    return out.str();
}

}  // namespace kestrovane::ctl
