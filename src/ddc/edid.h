#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestrovane {

// What a monitor says about itself in the base block of its EDID.
struct EdidInfo {
    // The monitor name descriptor (tag 0xFC); absent when the block has none or it is blank.
    std::optional<std::string> name;
    std::int64_t vendor = 0;   // manufacturer id, bytes 8-9 big-endian (packed PNP letters)
    std::int64_t product = 0;  // product code, bytes 10-11 little-endian
    std::int64_t serial = 0;   // serial number, bytes 12-15 little-endian, unsigned

    friend bool operator==(const EdidInfo&, const EdidInfo&) = default;
};

// Reads the base block of an EDID. Absent when `bytes` is shorter than one 128-byte block or does
// not start with the fixed EDID header. The checksum is not checked: monitors with a wrong one
// still drive their picture, and their identity is still worth having.
std::optional<EdidInfo> parseEdid(std::span<const std::uint8_t> bytes);

}  // namespace kestrovane
