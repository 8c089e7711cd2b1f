#include "capabilities/vcp.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace kestrovane::VCP {

namespace {

// Upper-case hexadecimal, at least two digits. The fallback labels are a C-style "%02X" of the
// value, which reads a 32-bit unsigned argument: values outside that range show their low 32 bits,
// so a negative value shows its 32-bit two's complement (-1 gives "FFFFFFFF").
std::string hex2(std::int64_t value) {
    char buffer[16];
    const auto low32 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) & 0xFFFF'FFFFu);
    std::snprintf(buffer, sizeof buffer, "%02X", static_cast<unsigned>(low32));
    return buffer;
}

// 0x19 carries the numbered label and 0x1B the plain one; 0x1A has none of its own.
constexpr std::array<ValueLabel, 12> kInputs{{
    {0x01, "VGA 1", "VGA 1"},
    {0x02, "VGA 2", "VGA 2"},
    {0x03, "DVI 1", "DVI 1"},
    {0x04, "DVI 2", "DVI 2"},
    {0x0F, "DisplayPort 1", "DisplayPort 1"},
    {0x10, "DisplayPort 2", "DisplayPort 2"},
    {0x11, "HDMI 1", "HDMI 1"},
    {0x12, "HDMI 2", "HDMI 2"},
    {0x13, "HDMI 3", "HDMI 3"},
    {0x14, "HDMI 4", "HDMI 4"},
    {0x19, "USB-C 2", "USB-C 2"},
    {0x1B, "USB-C", "USB-C"},
}};

constexpr std::array<ValueLabel, 13> kColorPresets{{
    {1, "sRGB", "sRGB"},
    {2, "標準", "Standard"},
    {3, "4000K", "4000K"},
    {4, "5000K", "5000K"},
    {5, "6500K", "6500K"},
    {6, "7500K", "7500K"},
    {7, "8200K", "8200K"},
    {8, "9300K", "9300K"},
    {9, "10000K", "10000K"},
    {10, "11500K", "11500K"},
    {11, "ユーザー1", "User 1"},
    {12, "ユーザー2", "User 2"},
    {13, "ユーザー3", "User 3"},
}};

// Values 2 and 3 are both "映画".
constexpr std::array<ValueLabel, 7> kPictureModes{{
    {0, "標準", "Standard"},
    {1, "写真", "Photo"},
    {2, "映画", "Movie"},
    {3, "映画", "Movie"},
    {4, "スポーツ", "Sports"},
    {5, "ゲーム", "Game"},
    {6, "読書", "Reading"},
}};

constexpr std::array<LabelTable, 3> kTables{{
    {input, true, kInputs, "入力 ", "Input "},
    {colorPreset, false, kColorPresets, "色 ", "Colour "},
    {pictureMode, false, kPictureModes, "モード ", "Mode "},
}};

std::string labelFrom(const LabelTable& table, std::int64_t value, Language language) {
    const std::int64_t key = table.lowByteOnly ? (value & 0xFF) : value;
    const bool japanese = language == Language::Japanese;
    for (const ValueLabel& l : table.named) {
        if (l.value == key) return japanese ? l.japanese : l.english;
    }
    return (japanese ? table.japaneseFallback : table.englishFallback) + hex2(key);
}

const LabelTable& tableOf(std::int64_t code) {
    for (const LabelTable& t : kTables) {
        if (t.code == code) return t;
    }
    return kTables[0];
}

}  // namespace

std::span<const LabelTable> labelTables() {
    return kTables;
}

std::string valueLabel(std::int64_t code, std::int64_t value, Language language) {
    for (const LabelTable& t : kTables) {
        if (t.code == code) return labelFrom(t, value, language);
    }
    return std::to_string(value);
}

std::string inputName(std::int64_t value) {
    return labelFrom(tableOf(input), value, Language::Japanese);
}

std::string colorPresetName(std::int64_t value) {
    return labelFrom(tableOf(colorPreset), value, Language::Japanese);
}

std::string pictureModeName(std::int64_t value) {
    return labelFrom(tableOf(pictureMode), value, Language::Japanese);
}

std::string codeName(std::int64_t code) {
    switch (code) {
        case brightness:
            return "brightness";
        case contrast:
            return "contrast";
        case input:
            return "input";
        case volume:
            return "volume";
        case mute:
            return "mute";
        case colorPreset:
            return "colorPreset";
        case sharpness:
            return "sharpness";
        case pictureMode:
            return "pictureMode";
        case power:
            return "power";
        default:
            return "0x" + hex2(code);
    }
}

}  // namespace kestrovane::VCP
