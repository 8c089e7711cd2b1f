#pragma once

// Strict readers shared by the protocol decoders. Internal to kv_protocol.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrovane::json_read {

// Parses a whole document; nullopt on any syntax error, invalid UTF-8 or trailing content.
inline std::optional<nlohmann::json> parse(std::string_view text) {
    // The parser stops at a NUL byte as if the text ended there, which would let anything after it pass
    // unseen. A raw NUL is never valid JSON text, so refuse it outright.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    try {
        nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (json.is_discarded()) return std::nullopt;
        return json;
    } catch (...) {
        // parse() without exceptions should not throw, but allocation can.
        return std::nullopt;
    }
}

// A JSON integer within the signed 64-bit range. Floats (1.0, 1e3), booleans and strings are not integers.
inline std::optional<std::int64_t> asInteger(const nlohmann::json& json) {
    if (json.is_number_unsigned()) {
        auto v = json.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (json.is_number_integer()) return json.get<std::int64_t>();
    return std::nullopt;
}

// Result of looking up one member: absent (missing or null), present with a value, or of the wrong type.
template <typename T>
struct Field {
    bool bad = false;
    std::optional<T> value;
};

template <typename T>
std::optional<T> convert(const nlohmann::json& json);

template <>
inline std::optional<std::string> convert<std::string>(const nlohmann::json& json) {
    if (!json.is_string()) return std::nullopt;
    return json.get<std::string>();
}

template <>
inline std::optional<bool> convert<bool>(const nlohmann::json& json) {
    if (!json.is_boolean()) return std::nullopt;
    return json.get<bool>();
}

template <>
inline std::optional<std::int64_t> convert<std::int64_t>(const nlohmann::json& json) {
    return asInteger(json);
}

template <typename T>
Field<T> field(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    auto value = convert<T>(*it);
    if (!value) return {true, std::nullopt};
    return {false, std::move(value)};
}

// Reads an optional member into `out`; false when present with the wrong type.
template <typename T>
bool optional(const nlohmann::json& object, const char* key, std::optional<T>& out) {
    auto f = field<T>(object, key);
    if (f.bad) return false;
    out = std::move(f.value);
    return true;
}

// Reads a required member into `out`; false when missing, null or of the wrong type.
template <typename T>
bool required(const nlohmann::json& object, const char* key, T& out) {
    auto f = field<T>(object, key);
    if (f.bad || !f.value) return false;
    out = std::move(*f.value);
    return true;
}

}  // namespace kestrovane::json_read
