#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/language.h"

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

// Labels in Japanese, the program's own language; valueLabel below gives either language.

// Label of an input source value. Only the low byte counts, for the label and for the fallback
// "入力 XX".
std::string inputName(std::int64_t value);
// Label of a colour preset value; unknown values give "色 XX" with the whole value.
std::string colorPresetName(std::int64_t value);
// Label of a picture mode value; unknown values give "モード XX" with the whole value.
std::string pictureModeName(std::int64_t value);

// One named value of a code, in both languages.
struct ValueLabel {
    std::int64_t value;
    const char* japanese;
    const char* english;
};

// The labels of one code's values: the named ones, and for any other value the prefix of the
// made-up label, which is followed by the value in upper-case hexadecimal, at least two digits
// ("入力 0C", "Input 0C"). An input source is named by its low byte alone.
struct LabelTable {
    std::int64_t code;
    bool lowByteOnly;
    std::span<const ValueLabel> named;
    const char* japaneseFallback;
    const char* englishFallback;
};

// The three tables (input, colorPreset, pictureMode): the one source of these labels for the
// helper, the tray, the command-line tools and the phone page (written for it at build time).
std::span<const LabelTable> labelTables();

// Label of a value of input, colorPreset or pictureMode in the given language; a value of any other
// code gives the value in decimal.
std::string valueLabel(std::int64_t code, std::int64_t value, Language language);

// Short English name of one of the codes above ("brightness", "colorPreset", ...) for
// command-line output; any other code gives "0x" and its upper-case hexadecimal ("0x8E").
std::string codeName(std::int64_t code);

}  // namespace VCP

}  // namespace kestrovane
