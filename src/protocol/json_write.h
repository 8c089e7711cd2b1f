#pragma once

// Direct writers of compact JSON text into a caller's buffer. Internal to kv_protocol.
//
// The output is byte for byte what nlohmann::json's compact dump (ensure_ascii off, invalid UTF-8
// replaced) writes for the same values: phones that compare or cache reply text see no difference
// from the tree-based encoder, which stays available as toJson + dumpCompact.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrovane::json_write {

// A quoted string with the same escaping as the tree dump: \" \\ \b \f \n \r \t, other control
// characters as \u00xx, everything else (UTF-8 included) as it is. Text that is not valid UTF-8
// goes through the tree dump, which replaces the bad bytes by U+FFFD.
void string(std::string& out, std::string_view text);

// Length of the well-formed UTF-8 sequence of two or more bytes starting at text[i], or 0 when it is
// malformed (overlong forms, surrogates and code points beyond U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

inline void integer(std::string& out, std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

inline void boolean(std::string& out, bool value) {
    out += value ? std::string_view("true") : std::string_view("false");
}

}  // namespace kestrovane::json_write
