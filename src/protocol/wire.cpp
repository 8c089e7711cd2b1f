#include "protocol/wire.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "protocol/flat_json.h"
#include "protocol/json_read.h"
#include "protocol/json_write.h"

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

// Direct text. Members are written in byte order of their names, which is the order in which the
// tree dump writes them; absent optionals are left out, never written as null.

namespace {

void appendIntegerMap(std::string& out, const std::map<std::string, std::int64_t>& map) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) out += ',';
        first = false;
        json_write::string(out, key);
        out += ':';
        json_write::integer(out, value);
    }
    out += '}';
}

// Writes the separator before each member after the first.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ~ObjectWriter() { out_ += '}'; }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    std::string& member(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        json_write::key(out_, name);
        return out_;
    }
    void string(std::string_view name, std::string_view value) { json_write::string(member(name), value); }
    void integer(std::string_view name, std::int64_t value) { json_write::integer(member(name), value); }
    void boolean(std::string_view name, bool value) { json_write::boolean(member(name), value); }
    void stringIf(std::string_view name, const std::optional<std::string>& value) {
        if (value) string(name, *value);
    }
    void integerIf(std::string_view name, const std::optional<std::int64_t>& value) {
        if (value) integer(name, *value);
    }
    void booleanIf(std::string_view name, const std::optional<bool>& value) {
        if (value) boolean(name, *value);
    }

private:
    std::string& out_;
    bool first_ = true;
};

template <typename T>
std::string encodeDirect(const T& value, std::size_t reserve) {
    std::string out;
    out.reserve(reserve);
    appendJson(out, value);
    return out;
}

}  // namespace

void appendJson(std::string& out, const VCPFeature& f) {
    ObjectWriter o(out);
    o.integer("code", f.code);
    std::string& values = o.member("values");
    values += '[';
    for (std::size_t i = 0; i < f.values.size(); ++i) {
        if (i > 0) values += ',';
        json_write::integer(values, f.values[i]);
    }
    values += ']';
}

void appendJson(std::string& out, const Envelope& e) {
    ObjectWriter o(out);
    o.stringIf("body", e.body);
    o.stringIf("deviceId", e.deviceId);
    o.stringIf("deviceName", e.deviceName);
    o.stringIf("id", e.id);
    o.stringIf("mac", e.mac);
    o.stringIf("macId", e.macId);
    o.stringIf("macName", e.macName);
    o.stringIf("message", e.message);
    o.stringIf("nonce", e.nonce);
    o.booleanIf("ok", e.ok);
    o.stringIf("pub", e.pub);
    o.integerIf("ts", e.ts);
    o.string("type", e.type);
}

void appendJson(std::string& out, const Command& c) {
    ObjectWriter o(out);
    o.integerIf("code", c.code);
    o.stringIf("display", c.display);
    o.booleanIf("on", c.on);
    o.string("op", c.op);
    o.integerIf("value", c.value);
}

namespace {

void appendFeatures(std::string& out, const std::vector<VCPFeature>& features) {
    out += '[';
    for (std::size_t i = 0; i < features.size(); ++i) {
        if (i > 0) out += ',';
        appendJson(out, features[i]);
    }
    out += ']';
}

// The members of a display after "macInput", without the closing brace.
void appendDisplayTail(std::string& out, const DisplayState& d) {
    out += ",\"maxes\":";
    appendIntegerMap(out, d.maxes);
    out += ",\"name\":";
    json_write::string(out, d.name);
    out += ",\"values\":";
    appendIntegerMap(out, d.values);
}

void appendMacState(std::string& out, const MacState& m, const std::function<void(std::string&)>& writeDisplays) {
    ObjectWriter o(out);
    o.string("appVersion", m.appVersion);
    writeDisplays(o.member("displays"));
    o.boolean("keepAwake", m.keepAwake);
    o.string("macId", m.macId);
    o.string("macName", m.macName);
    o.booleanIf("muted", m.muted);
    o.integerIf("volume", m.volume);
}

}  // namespace

void appendJson(std::string& out, const DisplayState& d) {
    out += "{\"features\":";
    appendFeatures(out, d.features);
    out += ",\"id\":";
    json_write::string(out, d.id);
    if (d.macInput) {
        out += ",\"macInput\":";
        json_write::integer(out, *d.macInput);
    }
    appendDisplayTail(out, d);
    out += '}';
}

DisplayStateText encodeSplit(const DisplayState& d) {
    DisplayStateText text;
    text.beforeMacInput = "{\"features\":";
    appendFeatures(text.beforeMacInput, d.features);
    text.beforeMacInput += ",\"id\":";
    json_write::string(text.beforeMacInput, d.id);
    appendDisplayTail(text.afterMacInput, d);
    text.afterMacInput += '}';
    return text;
}

void appendJson(std::string& out, const DisplayStateText& text, std::optional<std::int64_t> macInput) {
    out += text.beforeMacInput;
    if (macInput) {
        out += ",\"macInput\":";
        json_write::integer(out, *macInput);
    }
    out += text.afterMacInput;
}

void appendJson(std::string& out, const MacState& m) {
    appendMacState(out, m, [&m](std::string& displays) {
        displays += '[';
        for (std::size_t i = 0; i < m.displays.size(); ++i) {
            if (i > 0) displays += ',';
            appendJson(displays, m.displays[i]);
        }
        displays += ']';
    });
}

void appendJson(std::string& out, const Reply& r) {
    ObjectWriter o(out);
    o.stringIf("message", r.message);
    o.boolean("ok", r.ok);
    if (r.state) appendJson(o.member("state"), *r.state);
}

void appendJson(std::string& out, const Reply& r, const std::function<void(std::string&)>& writeDisplays) {
    ObjectWriter o(out);
    o.stringIf("message", r.message);
    o.boolean("ok", r.ok);
    if (r.state) appendMacState(o.member("state"), *r.state, writeDisplays);
}

std::string encode(const Envelope& envelope) {
    std::size_t size = 96;
    for (const auto* field : {&envelope.body, &envelope.mac, &envelope.message, &envelope.pub})
        if (*field) size += (*field)->size() + (*field)->size() / 8;
    return encodeDirect(envelope, size);
}
std::string encode(const Command& command) {
    return encodeDirect(command, 128);
}
std::string encode(const Reply& reply) {
    return encodeDirect(reply, reply.state ? 256 + 1024 * reply.state->displays.size() : 64);
}
std::string encode(const MacState& state) {
    return encodeDirect(state, 256 + 1024 * state.displays.size());
}
std::string encode(const DisplayState& state) {
    return encodeDirect(state, 1024);
}

namespace {

// Quick reading of the flat records. The outer optional is empty when the text is outside what the
// quick reader takes; the full parser then reads it.
using flat_json::Value;

// Takes a member's value into an optional field: null means absent, another type fails the record.
bool take(Value& v, std::optional<std::string>& out) {
    if (v.kind == Value::Kind::null) return true;
    if (v.kind != Value::Kind::string) return false;
    out = std::move(v.string);
    return true;
}
bool take(Value& v, std::optional<std::int64_t>& out) {
    if (v.kind == Value::Kind::null) return true;
    if (v.kind != Value::Kind::integer) return false;
    out = v.integer;
    return true;
}
bool take(Value& v, std::optional<bool>& out) {
    if (v.kind == Value::Kind::null) return true;
    if (v.kind != Value::Kind::boolean) return false;
    out = v.boolean;
    return true;
}

// Reads `fields` (name -> a function taking the value, false when its type is wrong) from a flat
// object. A repeated known name is left to the full parser, which keeps the last.
template <std::size_t N, typename Take>
std::optional<bool> quickRead(std::string_view utf8, const std::array<std::string_view, N>& names, Take takeField) {
    static_assert(N <= 32);
    std::uint32_t seen = 0;
    bool good = true;
    const bool read = flat_json::read(utf8, [&](std::string_view name, Value& v) {
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] != name) continue;
            if ((seen & (1u << i)) != 0) return false;
            seen |= 1u << i;
            if (!takeField(i, v)) good = false;
            return true;
        }
        return true;  // unknown members are ignored
    });
    if (!read) return std::nullopt;
    return good;
}

std::optional<std::optional<Envelope>> quickEnvelope(std::string_view utf8) {
    static constexpr std::array<std::string_view, 13> names = {"type", "deviceId", "deviceName", "macId", "macName",
                                                               "pub",  "ok",       "id",         "ts",    "nonce",
                                                               "body", "mac",      "message"};
    std::optional<std::string> type;
    Envelope e;
    const auto good = quickRead(utf8, names, [&](std::size_t i, Value& v) {
        switch (i) {
            case 0:
                return v.kind != Value::Kind::null && take(v, type);
            case 1:
                return take(v, e.deviceId);
            case 2:
                return take(v, e.deviceName);
            case 3:
                return take(v, e.macId);
            case 4:
                return take(v, e.macName);
            case 5:
                return take(v, e.pub);
            case 6:
                return take(v, e.ok);
            case 7:
                return take(v, e.id);
            case 8:
                return take(v, e.ts);
            case 9:
                return take(v, e.nonce);
            case 10:
                return take(v, e.body);
            case 11:
                return take(v, e.mac);
            default:
                return take(v, e.message);
        }
    });
    if (!good) return std::nullopt;
    if (!*good || !type) return std::optional<Envelope>();
    e.type = std::move(*type);
    return std::optional<Envelope>(std::move(e));
}

std::optional<std::optional<Command>> quickCommand(std::string_view utf8) {
    static constexpr std::array<std::string_view, 5> names = {"op", "display", "code", "value", "on"};
    std::optional<std::string> op;
    Command c;
    const auto good = quickRead(utf8, names, [&](std::size_t i, Value& v) {
        switch (i) {
            case 0:
                return v.kind != Value::Kind::null && take(v, op);
            case 1:
                return take(v, c.display);
            case 2:
                return take(v, c.code);
            case 3:
                return take(v, c.value);
            default:
                return take(v, c.on);
        }
    });
    if (!good) return std::nullopt;
    if (!*good || !op) return std::optional<Command>();
    c.op = std::move(*op);
    return std::optional<Command>(std::move(c));
}

}  // namespace

std::optional<Envelope> decodeEnvelope(std::string_view utf8) {
    try {
        if (auto quick = quickEnvelope(utf8)) return std::move(*quick);
    } catch (...) {
        return std::nullopt;
    }
    return decodeText<Envelope>(utf8, [](const json& j) { return envelopeFromJson(j); });
}
std::optional<Command> decodeCommand(std::string_view utf8) {
    try {
        if (auto quick = quickCommand(utf8)) return std::move(*quick);
    } catch (...) {
        return std::nullopt;
    }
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
