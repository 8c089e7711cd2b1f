#include "protocol/wire.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "protocol/json_read.h"

namespace kestrovane {

namespace {

using json = nlohmann::json;

template <typename T>
void put(json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

json integerMap(const std::map<std::string, std::int64_t>& map) {
    json object = json::object();
    for (const auto& [key, value] : map) object[key] = value;
    return object;
}

bool readIntegerMap(const json& object, const char* key, std::map<std::string, std::int64_t>& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return false;
    for (const auto& [k, v] : it->items()) {
        auto n = json_read::asInteger(v);
        if (!n) return false;
        out.emplace(k, *n);
    }
    return true;
}

// Runs a JSON-value decoder on text; any parse failure or exception becomes nullopt.
template <typename T, typename FromJson>
std::optional<T> decodeText(std::string_view utf8, FromJson fromJson) {
    try {
        auto parsed = json_read::parse(utf8);
        if (!parsed) return std::nullopt;
        return fromJson(*parsed);
    } catch (...) {
        return std::nullopt;
    }
}

std::string keyFor(std::int64_t code) {
    return std::to_string(code);
}

}  // namespace

std::string dumpCompact(const json& value) {
    // ensure_ascii=false keeps Japanese as UTF-8; replace turns invalid bytes into U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// DisplayState helpers

bool DisplayState::has(std::int64_t code) const {
    return std::any_of(features.begin(), features.end(), [code](const VCPFeature& f) { return f.code == code; });
}

std::vector<std::int64_t> DisplayState::choices(std::int64_t code) const {
    for (const auto& f : features)
        if (f.code == code) return f.values;
    return {};
}

std::optional<std::int64_t> DisplayState::value(std::int64_t code) const {
    auto it = values.find(keyFor(code));
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::int64_t DisplayState::maxValue(std::int64_t code) const {
    auto it = maxes.find(keyFor(code));
    if (it == maxes.end()) return 100;
    return it->second;
}

// To JSON

json toJson(const Envelope& e) {
    json o = json::object();
    o["type"] = e.type;
    put(o, "deviceId", e.deviceId);
    put(o, "deviceName", e.deviceName);
    put(o, "macId", e.macId);
    put(o, "macName", e.macName);
    put(o, "pub", e.pub);
    put(o, "ok", e.ok);
    put(o, "id", e.id);
    put(o, "ts", e.ts);
    put(o, "nonce", e.nonce);
    put(o, "body", e.body);
    put(o, "mac", e.mac);
    put(o, "message", e.message);
    return o;
}

json toJson(const Command& c) {
    json o = json::object();
    o["op"] = c.op;
    put(o, "display", c.display);
    put(o, "code", c.code);
    put(o, "value", c.value);
    put(o, "on", c.on);
    return o;
}

json toJson(const DisplayState& d) {
    json features = json::array();
    for (const auto& f : d.features) features.push_back(toJson(f));
    json o = json::object();
    o["id"] = d.id;
    o["name"] = d.name;
    o["features"] = std::move(features);
    o["values"] = integerMap(d.values);
    o["maxes"] = integerMap(d.maxes);
    put(o, "macInput", d.macInput);
    return o;
}

json toJson(const MacState& m) {
    json displays = json::array();
    for (const auto& d : m.displays) displays.push_back(toJson(d));
    json o = json::object();
    o["macId"] = m.macId;
    o["macName"] = m.macName;
    o["displays"] = std::move(displays);
    put(o, "volume", m.volume);
    put(o, "muted", m.muted);
    o["keepAwake"] = m.keepAwake;
    o["appVersion"] = m.appVersion;
    return o;
}

json toJson(const Reply& r) {
    json o = json::object();
    o["ok"] = r.ok;
    put(o, "message", r.message);
    if (r.state) o["state"] = toJson(*r.state);
    return o;
}

// From JSON

std::optional<Envelope> envelopeFromJson(const json& j) {
    if (!j.is_object()) return std::nullopt;
    using namespace json_read;
    Envelope e;
    bool good = required(j, "type", e.type) && optional(j, "deviceId", e.deviceId) &&
                optional(j, "deviceName", e.deviceName) && optional(j, "macId", e.macId) &&
                optional(j, "macName", e.macName) && optional(j, "pub", e.pub) && optional(j, "ok", e.ok) &&
                optional(j, "id", e.id) && optional(j, "ts", e.ts) && optional(j, "nonce", e.nonce) &&
                optional(j, "body", e.body) && optional(j, "mac", e.mac) && optional(j, "message", e.message);
    if (!good) return std::nullopt;
    return e;
}

std::optional<Command> commandFromJson(const json& j) {
    if (!j.is_object()) return std::nullopt;
    using namespace json_read;
    Command c;
    bool good = required(j, "op", c.op) && optional(j, "display", c.display) && optional(j, "code", c.code) &&
                optional(j, "value", c.value) && optional(j, "on", c.on);
    if (!good) return std::nullopt;
    return c;
}

std::optional<DisplayState> displayStateFromJson(const json& j) {
    if (!j.is_object()) return std::nullopt;
    using namespace json_read;
    DisplayState d;
    if (!required(j, "id", d.id) || !required(j, "name", d.name)) return std::nullopt;
    auto features = j.find("features");
    if (features == j.end() || !features->is_array()) return std::nullopt;
    d.features.reserve(features->size());
    for (const auto& element : *features) {
        auto f = vcpFeatureFromJson(element);
        if (!f) return std::nullopt;
        d.features.push_back(std::move(*f));
    }
    if (!readIntegerMap(j, "values", d.values) || !readIntegerMap(j, "maxes", d.maxes)) return std::nullopt;
    if (!optional(j, "macInput", d.macInput)) return std::nullopt;
    return d;
}

std::optional<MacState> macStateFromJson(const json& j) {
    if (!j.is_object()) return std::nullopt;
    using namespace json_read;
    MacState m;
    if (!required(j, "macId", m.macId) || !required(j, "macName", m.macName)) return std::nullopt;
    auto displays = j.find("displays");
    if (displays == j.end() || !displays->is_array()) return std::nullopt;
    m.displays.reserve(displays->size());
    for (const auto& element : *displays) {
        auto d = displayStateFromJson(element);
        if (!d) return std::nullopt;
        m.displays.push_back(std::move(*d));
    }
    bool good = optional(j, "volume", m.volume) && optional(j, "muted", m.muted) &&
                required(j, "keepAwake", m.keepAwake) && required(j, "appVersion", m.appVersion);
    if (!good) return std::nullopt;
    return m;
}

std::optional<Reply> replyFromJson(const json& j) {
    if (!j.is_object()) return std::nullopt;
    using namespace json_read;
    Reply r;
    if (!required(j, "ok", r.ok) || !optional(j, "message", r.message)) return std::nullopt;
    auto state = j.find("state");
    if (state != j.end() && !state->is_null()) {
        r.state = macStateFromJson(*state);
        if (!r.state) return std::nullopt;
    }
    return r;
}

// Text

std::string encode(const Envelope& envelope) {
    return dumpCompact(toJson(envelope));
}
std::string encode(const Command& command) {
    return dumpCompact(toJson(command));
}
std::string encode(const Reply& reply) {
    return dumpCompact(toJson(reply));
}
std::string encode(const MacState& state) {
    return dumpCompact(toJson(state));
}
std::string encode(const DisplayState& state) {
    return dumpCompact(toJson(state));
}

std::optional<Envelope> decodeEnvelope(std::string_view utf8) {
    return decodeText<Envelope>(utf8, [](const json& j) { return envelopeFromJson(j); });
}
std::optional<Command> decodeCommand(std::string_view utf8) {
    return decodeText<Command>(utf8, [](const json& j) { return commandFromJson(j); });
}
std::optional<Reply> decodeReply(std::string_view utf8) {
    return decodeText<Reply>(utf8, [](const json& j) { return replyFromJson(j); });
}
std::optional<MacState> decodeMacState(std::string_view utf8) {
    return decodeText<MacState>(utf8, [](const json& j) { return macStateFromJson(j); });
}
std::optional<DisplayState> decodeDisplayState(std::string_view utf8) {
    return decodeText<DisplayState>(utf8, [](const json& j) { return displayStateFromJson(j); });
}

}  // namespace kestrovane
