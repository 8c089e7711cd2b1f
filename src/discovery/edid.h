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
    // The serial-number descriptor (tag 0xFF); absent when the block has none or it is blank.
    std::optional<std::string> serialText;
    std::int64_t vendor = 0;   // manufacturer id, bytes 8-9 big-endian (packed PNP letters)
    std::int64_t product = 0;  // product code, bytes 10-11 little-endian
    std::int64_t serial = 0;   // serial number, bytes 12-15 little-endian, unsigned

    friend bool operator==(const EdidInfo&, const EdidInfo&) = default;
};

// Reads the base block of an EDID. Absent when `bytes` is shorter than one 128-byte block or does
// not start with the fixed EDID header. The checksum is not checked: monitors with a wrong one
// still drive their picture, and their identity is still worth having.
std::optional<EdidInfo> parseEdid(std::span<const std::uint8_t> bytes);

// What a monitor answered at the EDID address over its bus: the header, and the checksum of every
// 128-byte block in `bytes` (one or two). Unlike the kernel's copy in sysfs, bytes read straight
// off a bus may be line noise from a device that is no monitor at all, so here the checksum counts.
bool isValidEdid(std::span<const std::uint8_t> bytes);
// How many extension blocks the base block announces (byte 126).
std::size_t edidExtensionCount(std::span<const std::uint8_t> bytes);

}  // namespace kestrovane
