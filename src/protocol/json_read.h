#pragma once

// Strict readers shared by the protocol decoders. Internal to kv_protocol.

#include <cstdint>
#include <limits>
#include <optional>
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

}  // namespace kestrovane::json_read
