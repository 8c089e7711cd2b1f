#include "capabilities/vcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// The English labels beside the Japanese ones: the same fallback rules (low byte for inputs, the
// whole value otherwise), and the Japanese of valueLabel is that of inputName and the other two.
TEST(VCPLabels, BothLanguages) {
    struct Row {
        std::int64_t code;
        std::int64_t value;
        const char* japanese;
        const char* english;
    };
    const Row rows[] = {
        {VCP::input, 0x12, "HDMI 2", "HDMI 2"},
        {VCP::input, 0x010F, "DisplayPort 1", "DisplayPort 1"},
        {VCP::input, 0x0C, "入力 0C", "Input 0C"},
        {VCP::input, 0x020C, "入力 0C", "Input 0C"},
        {VCP::colorPreset, 2, "標準", "Standard"},
        {VCP::colorPreset, 11, "ユーザー1", "User 1"},
        {VCP::colorPreset, 13, "ユーザー3", "User 3"},
        {VCP::colorPreset, 0x10B, "色 10B", "Colour 10B"},
        {VCP::pictureMode, 0, "標準", "Standard"},
        {VCP::pictureMode, 3, "映画", "Movie"},
        {VCP::pictureMode, 4, "スポーツ", "Sports"},
        {VCP::pictureMode, -1, "モード FFFFFFFF", "Mode FFFFFFFF"},
        {VCP::brightness, 50, "50", "50"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(VCP::valueLabel(r.code, r.value, Language::Japanese), r.japanese) << r.code << "/" << r.value;
        EXPECT_EQ(VCP::valueLabel(r.code, r.value, Language::English), r.english) << r.code << "/" << r.value;
    }
    for (std::int64_t v = -2; v <= 0x1FF; ++v) {
        ASSERT_EQ(VCP::valueLabel(VCP::input, v, Language::Japanese), VCP::inputName(v)) << v;
        ASSERT_EQ(VCP::valueLabel(VCP::colorPreset, v, Language::Japanese), VCP::colorPresetName(v)) << v;
        ASSERT_EQ(VCP::valueLabel(VCP::pictureMode, v, Language::Japanese), VCP::pictureModeName(v)) << v;
    }
}

// Every label and fallback of the tables has an English one, in plain ASCII (no Japanese left on an
// English page), and the tables are the three listed codes with no value named twice.
TEST(VCPLabels, EveryLabelHasItsEnglish) {
    const auto ascii = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    std::vector<std::int64_t> codes;
    for (const auto& table : VCP::labelTables()) {
        codes.push_back(table.code);
        ASSERT_NE(table.englishFallback, nullptr) << table.code;
        EXPECT_FALSE(std::string_view(table.englishFallback).empty()) << table.code;
        EXPECT_TRUE(ascii(table.englishFallback)) << table.englishFallback;
        std::set<std::int64_t> seen;
        for (const auto& label : table.named) {
            EXPECT_TRUE(seen.insert(label.value).second) << table.code << "/" << label.value << " named twice";
            ASSERT_NE(label.english, nullptr) << table.code << "/" << label.value;
            EXPECT_FALSE(std::string_view(label.english).empty()) << table.code << "/" << label.value;
            EXPECT_TRUE(ascii(label.english)) << label.english;
        }
    }
    EXPECT_EQ(codes, (std::vector<std::int64_t>{VCP::input, VCP::colorPreset, VCP::pictureMode}));
}

TEST(VCPCodes, OtherCodesAreNamedByTheirHex) {
    EXPECT_EQ(VCP::codeName(0x8E), "0x8E");
    EXPECT_EQ(VCP::codeName(0x02), "0x02");
    EXPECT_EQ(VCP::codeName(0), "0x00");
}

}  // namespace
}  // namespace kestrovane
