#include "ddc/edid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "unit/discovery/edid_fixtures.h"

namespace kestrovane {
namespace {

// Every real EDID in the fixtures decodes to what the manifest, taken from the published data set,
// says it must.
TEST(Edid, RealMonitorsMatchTheManifest) {
    const auto rows = test::edidManifest();
    ASSERT_GE(rows.size(), 7u) << "manifest not found under " << KV_EDID_FIXTURES;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const auto bytes = test::readEdidFixture(row.file);
        ASSERT_EQ(bytes.size(), row.size);
        const auto info = parseEdid(bytes);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->vendor, row.vendor);
        EXPECT_EQ(info->product, row.product);
        EXPECT_EQ(info->serial, row.serial);
        EXPECT_EQ(info->name, std::optional<std::string>(row.name));
    }
}

// A well-formed 128-byte block to break in the cases below.
std::vector<std::uint8_t> baseBlock() {
    return test::readEdidFixture("eizo-ev2450.bin");
}

TEST(Edid, GarbageIsRejected) {
    const auto good = baseBlock();
    ASSERT_TRUE(parseEdid(good));

    EXPECT_FALSE(parseEdid({}));
    EXPECT_FALSE(parseEdid(std::span(good).first(127))) << "one byte short of a block";
    EXPECT_FALSE(parseEdid(std::vector<std::uint8_t>(128, 0))) << "all zero";
    EXPECT_FALSE(parseEdid(std::vector<std::uint8_t>(256, 0xFF))) << "all ones";
    for (std::size_t i = 0; i < 8; ++i) {
        auto broken = good;
        broken[i] ^= 0x01;
        EXPECT_FALSE(parseEdid(broken)) << "header byte " << i;
    }
}

TEST(Edid, ChecksumIsNotRequired) {
    auto block = baseBlock();
    block[127] ^= 0xFF;
    const auto info = parseEdid(block);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "EV2450");
}

TEST(Edid, NumbersTakeTheirByteOrders) {
    auto block = baseBlock();
    const std::uint8_t ids[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    std::copy(std::begin(ids), std::end(ids), block.begin() + 8);
    const auto info = parseEdid(block);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->vendor, 0x1234);
    EXPECT_EQ(info->product, 0x7856);
    EXPECT_EQ(info->serial, 0xF0DEBC9A) << "the serial number is unsigned";
}

// Writes a display descriptor with `tag` and 13 text bytes into descriptor slot `slot`.
void putDescriptor(std::vector<std::uint8_t>& block, int slot, std::uint8_t tag, const std::string& text13) {
    std::uint8_t* d = block.data() + 54 + slot * 18;
    std::fill(d, d + 18, 0);
    d[3] = tag;
    for (std::size_t i = 0; i < 13; ++i) d[5 + i] = i < text13.size() ? static_cast<std::uint8_t>(text13[i]) : ' ';
}

TEST(Edid, NameDescriptor) {
    struct Case {
        const char* why;
        std::string text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"ends at the line feed", "ABC\n  XYZ", "ABC"},
        {"trailing spaces go", "LG HDR 4K   \n", "LG HDR 4K"},
        {"thirteen characters without a line feed", "ABCDEFGHIJKLM", "ABCDEFGHIJKLM"},
        {"leading spaces stay", "  Mon\n", "  Mon"},
        {"only spaces", "             ", std::nullopt},
        {"empty", "\n", std::nullopt},
        {"bytes outside printable ASCII are replaced", "Caf\xE9\x01\n", "Caf??"},
    };
    for (const Case& c : cases) {
        auto block = baseBlock();
        for (int slot = 0; slot < 4; ++slot) putDescriptor(block, slot, 0x10, "");
        putDescriptor(block, 2, 0xFC, c.text);
        const auto info = parseEdid(block);
        ASSERT_TRUE(info) << c.why;
        EXPECT_EQ(info->name, c.expected) << c.why;
    }
}

TEST(Edid, NameIsFoundOnlyInADisplayDescriptor) {
    auto block = baseBlock();
    for (int slot = 0; slot < 4; ++slot) putDescriptor(block, slot, 0x10, "");
    EXPECT_EQ(parseEdid(block)->name, std::nullopt) << "no name descriptor";

    // A detailed timing whose bytes happen to look like the 0xFC tag is not a name.
    putDescriptor(block, 0, 0xFC, "Timing\n");
    block[54] = 0x02;
    block[55] = 0x3A;
    EXPECT_EQ(parseEdid(block)->name, std::nullopt);

    putDescriptor(block, 3, 0xFC, "Last\n");
    EXPECT_EQ(parseEdid(block)->name, "Last") << "the fourth descriptor counts";
    putDescriptor(block, 1, 0xFF, "SERIAL123\n");
    EXPECT_EQ(parseEdid(block)->name, "Last") << "the serial-number descriptor is not a name";
}

}  // namespace
}  // namespace kestrovane
