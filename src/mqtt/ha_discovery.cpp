#include "mqtt/ha_discovery.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "capabilities/vcp.h"
#include "ctl/ctl_args.h"
#include "ctl/ctl_resolve.h"

namespace kestrovane::mqtt {

using nlohmann::json;

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Ids in discovery topics and unique ids take letters, digits, "_" and "-" only.
std::string idPart(const std::string& text) {
    std::string out;
    for (char c : lower(text)) out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    return out;
}

std::string nodeId(const std::string& macId) {
    return "kestrovane_" + idPart(macId);
}

// The control's name in topics: "brightness", "input", "colorpreset", "0x8e".
std::string controlKey(std::int64_t code) {
    return lower(VCP::codeName(code));
}

std::string entityName(std::int64_t code) {
    switch (code) {
        case VCP::brightness:
            return "Brightness";
        case VCP::contrast:
            return "Contrast";
        case VCP::input:
            return "Input source";
        case VCP::volume:
            return "Speaker volume";
        case VCP::mute:
            return "Speaker mute";
        case VCP::colorPreset:
            return "Colour preset";
        case VCP::sharpness:
            return "Sharpness";
        case VCP::pictureMode:
            return "Picture mode";
        default:
            return "VCP " + VCP::codeName(code);
    }
}

// Listed controls take one of their values; the input source and mute always do, whatever the
// capability string says.
bool isListed(const DisplayState& d, std::int64_t code) {
    return code == VCP::input || code == VCP::mute || !d.choices(code).empty();
}

// The values a select offers, each once by label (two values may share one: the first wins).
std::vector<std::pair<std::string, std::int64_t>> options(const DisplayState& d, std::int64_t code) {
    std::vector<std::int64_t> values = d.choices(code);
    if (code == VCP::mute && values.empty()) values = {1, 2};
    if (values.empty()) {
        if (const auto v = d.value(code)) values = {*v};
    }
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const std::int64_t v : values) {
        std::string label = ctl::valueLabel(code, v);
        if (label.empty()) label = std::to_string(v);
        if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.first == label; })) {
            out.emplace_back(label, v);
        }
    }
    return out;
}

// The controls of a monitor that become entities: its features, in their order, once each.
std::vector<std::int64_t> controls(const DisplayState& d) {
    std::vector<std::int64_t> out;
    for (const auto& f : d.features) {
        if (f.code < 0 || f.code > 0xFF || f.code == VCP::power) continue;
        if (std::find(out.begin(), out.end(), f.code) == out.end()) out.push_back(f.code);
    }
    if (std::find(out.begin(), out.end(), VCP::input) == out.end() && d.value(VCP::input)) out.push_back(VCP::input);
    return out;
}

std::string monitorTopic(const std::string& macId, const DisplayState& d, std::int64_t code) {
    return rootTopic(macId) + "/" + d.id + "/" + controlKey(code);
}

std::string computerTopic(const std::string& macId, const std::string& what) {
    return rootTopic(macId) + "/computer/" + what;
}

std::string keepTopic(const std::string& macId, const DisplayState& d) {
    return rootTopic(macId) + "/" + d.id + "/keepsettings";
}

std::string sceneTopic(const std::string& macId, const std::string& name) {
    return rootTopic(macId) + "/scene/" + sceneKey(name) + "/set";
}

json computerDevice(const Picture& p) {
    return {{"identifiers", json::array({nodeId(p.macId)})},
            {"name", p.macName},
            {"manufacturer", "Kestrovane"},
            {"model", "Kestrovane helper"},
            {"sw_version", p.appVersion}};
}

json monitorDevice(const Picture& p, const DisplayState& d) {
    return {{"identifiers", json::array({nodeId(p.macId) + "_" + idPart(d.id)})},
            {"name", d.name},
            {"model", d.name},
            {"via_device", nodeId(p.macId)}};
}

Message config(const Picture& p, const std::string& component, const std::string& objectId, json payload) {
    payload["unique_id"] = nodeId(p.macId) + "_" + objectId;
    payload["availability_topic"] = availabilityTopic(p.macId);
    return {std::string(kDiscoveryPrefix) + "/" + component + "/" + nodeId(p.macId) + "/" + objectId + "/config",
            payload.dump(-1, ' ', false, json::error_handler_t::replace)};
}

std::optional<std::int64_t> integerPayload(const std::string& payload) {
    // A number entity may send "70" or "70.0".
    double v = 0;
    const auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), v);
    if (ec != std::errc() || end != payload.data() + payload.size() || !std::isfinite(v) || v != std::floor(v) ||
        std::fabs(v) > 1e9) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

std::optional<bool> switchPayload(const std::string& payload) {
    const std::string p = lower(payload);
    if (p == "on" || p == "true" || p == "1") return true;
    if (p == "off" || p == "false" || p == "0") return false;
    return std::nullopt;
}

}  // namespace

std::string sceneKey(const std::string& name) {
    std::string slug;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && std::isalnum(u)) {
            slug += static_cast<char>(std::tolower(u));
        } else if (!slug.empty() && slug.back() != '_') {
            slug += '_';
        }
    }
    if (slug.size() > 24) slug.resize(24);
    while (!slug.empty() && slug.back() == '_') slug.pop_back();
    // FNV-1a, 32 bits: stable across runs and builds, unlike std::hash.
    std::uint32_t hash = 2166136261u;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", hash);
    return (slug.empty() ? std::string() : slug + "_") + hex;
}

std::string rootTopic(const std::string& macId) {
    return "kestrovane/" + lower(macId);
}

std::string availabilityTopic(const std::string& macId) {
    return rootTopic(macId) + "/availability";
}

std::string commandFilter(const std::string& macId) {
    return rootTopic(macId) + "/+/+/set";
}

std::vector<Message> discovery(const Picture& p) {
    std::vector<Message> out;
    const json computer = computerDevice(p);
    if (p.volume) {
        out.push_back(config(p, "number", "computer_volume",
                             {{"name", "Volume"},
                              {"state_topic", computerTopic(p.macId, "volume/state")},
                              {"command_topic", computerTopic(p.macId, "volume/set")},
                              {"min", 0},
                              {"max", 100},
                              {"step", 1},
                              {"mode", "slider"},
                              {"device", computer}}));
    }
    if (p.muted) {
        out.push_back(config(p, "switch", "computer_mute",
                             {{"name", "Mute"},
                              {"state_topic", computerTopic(p.macId, "mute/state")},
                              {"command_topic", computerTopic(p.macId, "mute/set")},
                              {"device", computer}}));
    }
    out.push_back(config(p, "switch", "computer_keepawake",
                         {{"name", "Keep awake"},
                          {"state_topic", computerTopic(p.macId, "keepawake/state")},
                          {"command_topic", computerTopic(p.macId, "keepawake/set")},
                          {"device", computer}}));
    out.push_back(config(p, "button", "computer_displaysleep",
                         {{"name", "Display sleep"},
                          {"command_topic", computerTopic(p.macId, "displaysleep/set")},
                          {"device", computer}}));
    out.push_back(config(p, "button", "computer_displaywake",
                         {{"name", "Display wake"},
                          {"command_topic", computerTopic(p.macId, "displaywake/set")},
                          {"device", computer}}));

    for (const std::string& name : p.scenes) {
        out.push_back(config(p, "button", "scene_" + sceneKey(name),
                             {{"name", "Scene " + name},
                              {"icon", "mdi:palette"},
                              {"command_topic", sceneTopic(p.macId, name)},
                              {"device", computer}}));
    }

    for (const DisplayState& d : p.displays) {
        const json device = monitorDevice(p, d);
        if (d.keepSettings) {
            out.push_back(config(p, "switch", idPart(d.id) + "_keepsettings",
                                 {{"name", "Keep settings"},
                                  {"icon", "mdi:content-save-cog"},
                                  {"entity_category", "config"},
                                  {"state_topic", keepTopic(p.macId, d) + "/state"},
                                  {"command_topic", keepTopic(p.macId, d) + "/set"},
                                  {"device", device}}));
        }
        for (const std::int64_t code : controls(d)) {
            const std::string base = monitorTopic(p.macId, d, code);
            const std::string objectId = idPart(d.id) + "_" + controlKey(code);
            json payload = {{"name", entityName(code)},
                            {"state_topic", base + "/state"},
                            {"command_topic", base + "/set"},
                            {"device", device}};
            if (isListed(d, code)) {
                json labels = json::array();
                for (const auto& [label, value] : options(d, code)) labels.push_back(label);
                if (labels.empty()) continue;
                payload["options"] = labels;
                out.push_back(config(p, "select", objectId, std::move(payload)));
            } else {
                payload["min"] = 0;
                payload["max"] = d.maxValue(code);
                payload["step"] = 1;
                payload["mode"] = "slider";
                out.push_back(config(p, "number", objectId, std::move(payload)));
            }
        }
    }
    std::sort(out.begin(), out.end(), [](const Message& a, const Message& b) { return a.topic < b.topic; });
    return out;
}

std::map<std::string, std::string> states(const Picture& p) {
    std::map<std::string, std::string> out;
    if (p.volume) out[computerTopic(p.macId, "volume/state")] = std::to_string(*p.volume);
    if (p.muted) out[computerTopic(p.macId, "mute/state")] = *p.muted ? "ON" : "OFF";
    out[computerTopic(p.macId, "keepawake/state")] = p.keepAwake ? "ON" : "OFF";
    for (const DisplayState& d : p.displays) {
        if (d.keepSettings) out[keepTopic(p.macId, d) + "/state"] = *d.keepSettings ? "ON" : "OFF";
        for (const std::int64_t code : controls(d)) {
            const auto v = d.value(code);
            if (!v) continue;
            std::string payload = std::to_string(*v);
            if (isListed(d, code)) {
                for (const auto& [label, value] : options(d, code)) {
                    if (value == *v) payload = label;
                }
                if (payload == std::to_string(*v) && !ctl::valueLabel(code, *v).empty()) {
                    payload = ctl::valueLabel(code, *v);
                }
            }
            out[monitorTopic(p.macId, d, code) + "/state"] = payload;
        }
    }
    return out;
}

BrokerCommand parseCommand(const Picture& p, const std::string& topic, const std::string& payload) {
    const std::string root = rootTopic(p.macId) + "/";
    if (topic.rfind(root, 0) != 0 || topic.size() < 4 || topic.compare(topic.size() - 4, 4, "/set") != 0) {
        return Unusable{"not a command topic"};
    }
    const std::string middle = topic.substr(root.size(), topic.size() - root.size() - 4);
    const auto slash = middle.find('/');
    if (slash == std::string::npos || middle.find('/', slash + 1) != std::string::npos) {
        return Unusable{"not a command topic"};
    }
    const std::string owner = middle.substr(0, slash);
    const std::string what = middle.substr(slash + 1);

    if (owner == "computer") {
        Command c;
        if (what == "volume") {
            const auto v = integerPayload(payload);
            if (!v || *v < 0 || *v > 100) return Unusable{"the volume is a number from 0 to 100"};
            c.op = "macVolume";
            c.value = *v;
        } else if (what == "mute" || what == "keepawake") {
            const auto on = switchPayload(payload);
            if (!on) return Unusable{"a switch takes ON or OFF"};
            c.op = what == "mute" ? "macMute" : "keepAwake";
            c.on = *on;
        } else if (what == "displaysleep") {
            c.op = "displaySleep";
        } else if (what == "displaywake") {
            c.op = "displayWake";
        } else {
            return Unusable{"the computer has no control \"" + what + "\""};
        }
        return c;
    }

    if (owner == "scene") {
        // A button sends "PRESS"; whatever it sends, the press is what counts.
        for (const std::string& name : p.scenes) {
            if (sceneKey(name) == what) {
                Command c;
                c.op = "sceneApply";
                c.name = name;
                return c;
            }
        }
        return Unusable{"no saved scene has the key \"" + what + "\""};
    }

    if (what == "keepsettings") {
        const auto on = switchPayload(payload);
        if (!on) return Unusable{"a switch takes ON or OFF"};
        // The command's own checks refuse a monitor that is not connected, as for a phone.
        Command c;
        c.op = "keepSettings";
        c.display = owner;
        c.on = *on;
        return c;
    }

    const auto display =
        std::find_if(p.displays.begin(), p.displays.end(), [&](const DisplayState& d) { return d.id == owner; });
    const auto code = ctl::parseControl(what);
    if (!code) return Unusable{"unknown control \"" + what + "\""};
    if (display == p.displays.end()) {
        // Not (yet) in the picture, as right after the start: a number is passed on for the write
        // to find the monitor or refuse it, as it does a phone's; a label needs the monitor's list.
        if (const auto v = integerPayload(payload)) return MonitorWrite{owner, *code, *v};
        return Unusable{"no monitor \"" + owner + "\" is known yet"};
    }
    if (isListed(*display, *code)) {
        for (const auto& [label, value] : options(*display, *code)) {
            if (label == payload) return MonitorWrite{display->id, *code, value};
        }
        const auto value = ctl::resolveValue(*display, *code, {{"label", payload}}, std::nullopt);
        if (const auto* v = std::get_if<std::int64_t>(&value)) return MonitorWrite{display->id, *code, *v};
        if (const auto n = integerPayload(payload)) return MonitorWrite{display->id, *code, *n};
        return Unusable{std::get<ctl::Refusal>(value).message};
    }
    const auto v = integerPayload(payload);
    if (!v) return Unusable{"a number is expected, not \"" + payload + "\""};
    // Checked against the monitor's maximum by the write itself, as a phone's value is.
    return MonitorWrite{display->id, *code, *v};
}

}  // namespace kestrovane::mqtt
