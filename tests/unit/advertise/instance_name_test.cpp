/*
 * Checks that fitServiceInstanceName shortens a UTF-8 name to at most 63 bytes and drops a
 * character that would not fit whole.
 */
#include <gtest/gtest.h>

#include <string>

#include "advertise/service_advertiser.h"

namespace kestrovane {
namespace {

struct NameCase {
    const char* why;
    std::string in;
    std::string out;
};

TEST(InstanceName, FitsIntoOneDnsLabelWithoutSplittingACharacter) {
    const std::string a63(63, 'a');
    // "ア" is three bytes in UTF-8: 21 of them fill the label exactly, a 22nd does not fit.
    std::string kana21;
    for (int i = 0; i < 21; ++i) kana21 += "ア";
    // With é at two bytes, 62 x's plus é make 64 bytes, so é goes and 62 remain. After 61 x's, é
    // ends at byte 63 and stays, and only the ! is cut.
    const NameCase cases[] = {
        {"short name unchanged", "Mac", "Mac"},
        {"empty stays empty", "", ""},
        {"exactly 63 bytes unchanged", a63, a63},
        {"64 ASCII bytes cut to 63", a63 + "b", a63},
        {"21 three-byte characters fill 63 bytes", kana21, kana21},
        {"a 22nd three-byte character is dropped whole", kana21 + "ア", kana21},
        {"a character straddling byte 63 is dropped whole", std::string(62, 'x') + "é", std::string(62, 'x')},
        {"a two-byte character ending at byte 63 is kept", std::string(61, 'x') + "é!", std::string(61, 'x') + "é"},
    };
    for (const auto& c : cases) {
        const std::string fitted = fitServiceInstanceName(c.in);
        EXPECT_EQ(fitted, c.out) << c.why;
        EXPECT_LE(fitted.size(), 63u) << c.why;
    }
}

}  // namespace
}  // namespace kestrovane
