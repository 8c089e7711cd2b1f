#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane {

using Bytes = std::vector<std::uint8_t>;

inline Bytes toBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string base64Encode(const Bytes& bytes) {
    return base64Encode(bytes.data(), bytes.size());
}

// Strict decoding: every character must belong to the alphabet, the length must be a multiple of
// four, padding only at the end, and unused bits of the last group must be zero. Anything else
// is absent rather than half-decoded.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace kestrovane
