#include "capabilities/vcp.h"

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

}  // namespace

std::string inputName(std::int64_t value) {
    const std::int64_t low = value & 0xFF;
    switch (low) {
        case 0x01:
            return "VGA 1";
        case 0x02:
            return "VGA 2";
        case 0x03:
            return "DVI 1";
        case 0x04:
            return "DVI 2";
        case 0x0F:
            return "DisplayPort 1";
        case 0x10:
            return "DisplayPort 2";
        case 0x11:
            return "HDMI 1";
        case 0x12:
            return "HDMI 2";
        case 0x13:
            return "HDMI 3";
        case 0x14:
            return "HDMI 4";
        case 0x19:
            return "USB-C 2";
        case 0x1B:
            return "USB-C";
        default:
            return "入力 " + hex2(low);
    }
}

std::string colorPresetName(std::int64_t value) {
    switch (value) {
        case 1:
            return "sRGB";
        case 2:
            return "標準";
        case 3:
            return "4000K";
        case 4:
            return "5000K";
        case 5:
            return "6500K";
        case 6:
            return "7500K";
        case 7:
            return "8200K";
        case 8:
            return "9300K";
        case 9:
            return "10000K";
        case 10:
            return "11500K";
        case 11:
            return "ユーザー1";
        case 12:
            return "ユーザー2";
        case 13:
            return "ユーザー3";
        default:
            return "色 " + hex2(value);
    }
}

std::string pictureModeName(std::int64_t value) {
    switch (value) {
        case 0:
            return "標準";
        case 1:
            return "写真";
        case 2:
        case 3:
            return "映画";
        case 4:
            return "スポーツ";
        case 5:
            return "ゲーム";
        case 6:
            return "読書";
        default:
            return "モード " + hex2(value);
    }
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
