#include "capabilities/vcp.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kestrovane {
namespace {

struct NameCase {
    const char* operation;
    std::function<std::string(std::int64_t)> name;
    std::int64_t value;
    std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.operation << "(" << c.value << ")";
}

class VCPNames : public testing::TestWithParam<NameCase> {};

TEST_P(VCPNames, Label) {
    const NameCase& c = GetParam();
    EXPECT_EQ(c.name(c.value), c.expected) << c.operation << "(" << c.value << ")";
}

const auto input = [](std::int64_t v) { return VCP::inputName(v); };
const auto preset = [](std::int64_t v) { return VCP::colorPresetName(v); };
const auto mode = [](std::int64_t v) { return VCP::pictureModeName(v); };

INSTANTIATE_TEST_SUITE_P(
    InputSources, VCPNames,
    testing::Values(NameCase{"inputName", input, 0x01, "VGA 1"}, NameCase{"inputName", input, 0x02, "VGA 2"},
                    NameCase{"inputName", input, 0x03, "DVI 1"}, NameCase{"inputName", input, 0x04, "DVI 2"},
                    NameCase{"inputName", input, 0x0F, "DisplayPort 1"},
                    NameCase{"inputName", input, 0x10, "DisplayPort 2"}, NameCase{"inputName", input, 0x11, "HDMI 1"},
                    NameCase{"inputName", input, 0x12, "HDMI 2"}, NameCase{"inputName", input, 0x13, "HDMI 3"},
                    NameCase{"inputName", input, 0x14, "HDMI 4"}, NameCase{"inputName", input, 0x19, "USB-C 2"},
                    NameCase{"inputName", input, 0x1B, "USB-C"},
                    // Only the low byte counts, for the label and for the fallback.
                    NameCase{"inputName", input, 0x010F, "DisplayPort 1"},
                    NameCase{"inputName", input, 0x1A, "入力 1A"}, NameCase{"inputName", input, 0, "入力 00"},
                    NameCase{"inputName", input, 0x05, "入力 05"}, NameCase{"inputName", input, 0x0234, "入力 34"},
                    NameCase{"inputName", input, -1, "入力 FF"},
                    NameCase{"inputName", input, -0x100 + 0x11, "HDMI 1"}));

INSTANTIATE_TEST_SUITE_P(
    ColorPresets, VCPNames,
    testing::Values(NameCase{"colorPresetName", preset, 1, "sRGB"}, NameCase{"colorPresetName", preset, 2, "標準"},
                    NameCase{"colorPresetName", preset, 3, "4000K"}, NameCase{"colorPresetName", preset, 4, "5000K"},
                    NameCase{"colorPresetName", preset, 5, "6500K"}, NameCase{"colorPresetName", preset, 6, "7500K"},
                    NameCase{"colorPresetName", preset, 7, "8200K"}, NameCase{"colorPresetName", preset, 8, "9300K"},
                    NameCase{"colorPresetName", preset, 9, "10000K"}, NameCase{"colorPresetName", preset, 10, "11500K"},
                    NameCase{"colorPresetName", preset, 11, "ユーザー1"},
                    NameCase{"colorPresetName", preset, 12, "ユーザー2"},
                    NameCase{"colorPresetName", preset, 13, "ユーザー3"},
                    NameCase{"colorPresetName", preset, 0, "色 00"}, NameCase{"colorPresetName", preset, 14, "色 0E"},
                    // No masking here: the whole value is shown.
                    NameCase{"colorPresetName", preset, 0x10B, "色 10B"},
                    NameCase{"colorPresetName", preset, 0x10001, "色 10001"},
                    // Negative values show their 32-bit two's complement.
                    NameCase{"colorPresetName", preset, -1, "色 FFFFFFFF"},
                    NameCase{"colorPresetName", preset, -2, "色 FFFFFFFE"}));

INSTANTIATE_TEST_SUITE_P(
    PictureModes, VCPNames,
    testing::Values(NameCase{"pictureModeName", mode, 0, "標準"}, NameCase{"pictureModeName", mode, 1, "写真"},
                    NameCase{"pictureModeName", mode, 2, "映画"}, NameCase{"pictureModeName", mode, 3, "映画"},
                    NameCase{"pictureModeName", mode, 4, "スポーツ"}, NameCase{"pictureModeName", mode, 5, "ゲーム"},
                    NameCase{"pictureModeName", mode, 6, "読書"}, NameCase{"pictureModeName", mode, 7, "モード 07"},
                    NameCase{"pictureModeName", mode, 0xF0, "モード F0"},
                    NameCase{"pictureModeName", mode, 0x1F0, "モード 1F0"},
                    NameCase{"pictureModeName", mode, -1, "モード FFFFFFFF"},
                    NameCase{"pictureModeName", mode, -16, "モード FFFFFFF0"}));

TEST(VCPCodes, ValuesOfTheConstants) {
    struct Row {
        std::int64_t code;
        std::int64_t expected;
        const char* name;
    };
    const Row rows[] = {
        {VCP::brightness, 0x10, "brightness"},
        {VCP::contrast, 0x12, "contrast"},
        {VCP::input, 0x60, "input"},
        {VCP::volume, 0x62, "volume"},
        {VCP::mute, 0x8D, "mute"},
        {VCP::colorPreset, 0x14, "colorPreset"},
        {VCP::sharpness, 0x87, "sharpness"},
        {VCP::pictureMode, 0xDC, "pictureMode"},
        {VCP::power, 0xD6, "power"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.code, r.expected) << r.name;
        EXPECT_EQ(VCP::codeName(r.code), r.name);
    }
}

TEST(VCPCodes, OtherCodesAreNamedByTheirHex) {
    EXPECT_EQ(VCP::codeName(0x8E), "0x8E");
    EXPECT_EQ(VCP::codeName(0x02), "0x02");
    EXPECT_EQ(VCP::codeName(0), "0x00");
}

}  // namespace
}  // namespace kestrovane
