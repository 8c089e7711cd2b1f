/*
 * Checks EDID decoding and validation on real monitor dumps, then on copies with single bytes or
 * whole descriptors changed. The manifest supplies the expected values for the untouched dumps and
 * for those with odd descriptors; the later parsing cases start from one known 128-byte block and
 * edit it in place. Two functions of different strictness are kept apart: parseEdid needs a full
 * block and the header but ignores the checksum, so the edits need not repair it, while
 * isValidEdid also demands whole blocks whose checksums hold.
 */
#include "discovery/edid.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    // Without a minimum count a missing manifest would give no rows, and the loop below would pass
    // without checking anything.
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
        EXPECT_EQ(info->serialText, std::optional<std::string>(row.serialText));
        EXPECT_TRUE(isValidEdid(bytes)) << "every block's checksum holds";
        EXPECT_EQ(edidExtensionCount(bytes) + 1, bytes.size() / 128);
    }
}

// The same real EDIDs as monitors in the field bend them: the reserved bytes of the name and
// serial descriptors set, the line feed left out, zero bytes as padding. The name and serial
// must still come through as the manifest has them.
TEST(Edid, RealMonitorsWithQuirkyDescriptors) {
    struct Quirk {
        const char* why;
        void (*apply)(std::uint8_t* descriptor);
    };
    const Quirk quirks[] = {
        {"reserved byte 2 set", [](std::uint8_t* d) { d[2] = 0x01; }},
        {"reserved byte 4 set", [](std::uint8_t* d) { d[4] = 0x0A; }},
        {"both reserved bytes set", [](std::uint8_t* d) { d[2] = 0xFF, d[4] = 0x20; }},
        {"line feed turned into a space",
         [](std::uint8_t* d) { std::replace(d + 5, d + 18, std::uint8_t{0x0A}, std::uint8_t{' '}); }},
        {"padded with zero bytes instead of a line feed and spaces",
         [](std::uint8_t* d) {
             // When the text fills all 13 bytes there is no line feed; find then returns d + 18
             // and the fill writes nothing.
             std::uint8_t* lf = std::find(d + 5, d + 18, std::uint8_t{0x0A});
             std::fill(lf, d + 18, std::uint8_t{0});
         }},
        {"carriage return before the line feed",
         [](std::uint8_t* d) {
             std::uint8_t* lf = std::find(d + 5, d + 18, std::uint8_t{0x0A});
             // The line feed moves one byte on, so it needs room: for a ten-character text it goes
             // from byte 15 to 16. At byte 17, or when there is none, the descriptor stays as it
             // was.
             if (lf < d + 17) *lf = 0x0D, lf[1] = 0x0A;
         }},
    };
    for (const auto& row : test::edidManifest()) {
        for (const Quirk& quirk : quirks) {
            SCOPED_TRACE(row.file + ": " + quirk.why);
            auto bytes = test::readEdidFixture(row.file);
            ASSERT_GE(bytes.size(), 128u);
            for (int slot = 0; slot < 4; ++slot) {
                // The four descriptors start at bytes 54, 72, 90 and 108; the last ends at 125,
                // inside the 128 bytes asserted above.
                std::uint8_t* d = bytes.data() + 54 + slot * 18;
                // Two leading zero bytes mark a display descriptor; a detailed timing has its
                // pixel clock there and must not be altered. 0xFC tags the name and 0xFF the
                // serial text.
                if (d[0] == 0 && d[1] == 0 && (d[3] == 0xFC || d[3] == 0xFF)) quirk.apply(d);
            }
            const auto info = parseEdid(bytes);
            ASSERT_TRUE(info);
            EXPECT_EQ(info->name, std::optional<std::string>(row.name));
            EXPECT_EQ(info->serialText, std::optional<std::string>(row.serialText));
        }
    }
}

// What a bus answers at 0x50 counts as an EDID only with the header and every block's checksum.
TEST(Edid, ValidityOfWhatABusAnswers) {
    const auto one = test::readEdidFixture("eizo-ev2450.bin");
    const auto two = test::readEdidFixture("dell-u2415.bin");
    ASSERT_TRUE(isValidEdid(one));
    ASSERT_TRUE(isValidEdid(two));

    auto badBase = two;
    badBase[127] ^= 0x01;
    auto badExtension = two;
    // Byte 200 lies in the second block (128 to 255), so the base block's checksum still holds and
    // the extension's alone must cause the rejection.
    badExtension[200] ^= 0x80;
    auto badHeader = one;
    badHeader[0] = 0x01;
    struct Case {
        const char* why;
        std::vector<std::uint8_t> bytes;
    };
    // A block of zeros sums to zero, so its checksum holds and the header is what rules it out.
    const Case invalid[] = {
        {"nothing", {}},
        {"a short read", std::vector<std::uint8_t>(one.begin(), one.begin() + 100)},
        {"not a whole number of blocks", std::vector<std::uint8_t>(two.begin(), two.begin() + 200)},
        {"base block checksum", badBase},
        {"extension block checksum", badExtension},
        {"header", badHeader},
        {"an idle bus reads all ones", std::vector<std::uint8_t>(128, 0xFF)},
        {"a device that answers zeros", std::vector<std::uint8_t>(128, 0x00)},
    };
    for (const Case& c : invalid) EXPECT_FALSE(isValidEdid(c.bytes)) << c.why;
    EXPECT_TRUE(isValidEdid(std::span(two).first(128))) << "the base block alone of a two-block EDID";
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
    // Vendor 12 34 is read high byte first, product 56 78 and serial 9A BC DE F0 low byte first.
    // No byte repeats, so a wrong order or offset shows up as a different number.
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
    // Short text is padded with spaces and anything past 13 characters is cut off, so the text
    // stays inside the slot.
    for (std::size_t i = 0; i < 13; ++i) d[5 + i] = i < text13.size() ? static_cast<std::uint8_t>(text13[i]) : ' ';
}

TEST(Edid, NameDescriptor) {
    struct Case {
        const char* why;
        std::string text;
        std::optional<std::string> expected;
    };
    // The zero-padded text passes its length because a plain literal would end at the first zero
    // byte. Text with nothing left after trimming gives no name, not an empty one.
    const Case cases[] = {
        {"ends at the line feed", "ABC\n  XYZ", "ABC"},
        {"trailing spaces go", "LG HDR 4K   \n", "LG HDR 4K"},
        {"thirteen characters without a line feed", "ABCDEFGHIJKLM", "ABCDEFGHIJKLM"},
        {"leading spaces stay", "  Mon\n", "  Mon"},
        {"only spaces", "             ", std::nullopt},
        {"zero bytes as padding", std::string("Mon\0\0\0\0\0\0\0\0\0\0", 13), "Mon"},
        {"empty", "\n", std::nullopt},
        {"bytes outside printable ASCII are replaced", "Caf\xE9\x01\n", "Caf??"},
    };
    for (const Case& c : cases) {
        auto block = baseBlock();
        // Every slot gets a tag that is not a name, so the fixture's own name cannot be found in
        // place of the one under test.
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
    // Nonzero bytes 0 and 1 turn slot 0 into a timing while its tag byte, 57, still reads 0xFC.
    block[54] = 0x02;
    block[55] = 0x3A;
    EXPECT_EQ(parseEdid(block)->name, std::nullopt);

    putDescriptor(block, 3, 0xFC, "Last\n");
    EXPECT_EQ(parseEdid(block)->name, "Last") << "the fourth descriptor counts";
    // Slot 1 comes before the name in slot 3, so a parser that took the first text descriptor
    // would return SERIAL123.
    putDescriptor(block, 1, 0xFF, "SERIAL123\n");
    EXPECT_EQ(parseEdid(block)->name, "Last") << "the serial-number descriptor is not a name";
}

}  // namespace
}  // namespace kestrovane
