#pragma once

#include <cstdint>
#include <string>

namespace kestrovane {

// The MCCS VCP codes this program reads and writes, and the user-facing labels of the values of
// three of them.
namespace VCP {

constexpr std::int64_t brightness = 0x10;
constexpr std::int64_t contrast = 0x12;
constexpr std::int64_t input = 0x60;
constexpr std::int64_t volume = 0x62;
constexpr std::int64_t mute = 0x8D;
constexpr std::int64_t colorPreset = 0x14;
constexpr std::int64_t sharpness = 0x87;
constexpr std::int64_t pictureMode = 0xDC;
constexpr std::int64_t power = 0xD6;

// Label of an input source value. Only the low byte counts, for the label and for the fallback
// "入力 XX".
std::string inputName(std::int64_t value);
// Label of a colour preset value; unknown values give "色 XX" with the whole value.
std::string colorPresetName(std::int64_t value);
// Label of a picture mode value; unknown values give "モード XX" with the whole value.
std::string pictureModeName(std::int64_t value);

// Short English name of one of the codes above ("brightness", "colorPreset", ...) for
// command-line output; any other code gives "0x" and its upper-case hexadecimal ("0x8E").
std::string codeName(std::int64_t code);

}  // namespace VCP

}  // namespace kestrovane
