#include <gtest/gtest.h>

#include "platform/bytes.h"

namespace kestrovane {
namespace {

TEST(Base64, RoundTripsRfc4648Vectors) {
    const std::pair<const char*, const char*> table[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : table) {
        EXPECT_EQ(base64Encode(toBytes(plain)), encoded) << plain;
        EXPECT_EQ(base64Decode(encoded), toBytes(plain)) << encoded;
    }
    const Bytes all = [] {
        Bytes b;
        for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
        return b;
    }();
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(Base64, RefusesAnythingNotStrictlyStandard) {
    const char* bad[] = {
        "Zg",        // missing padding
        "Zg=",       // short padding
        "Z===",      // too much padding
        "Zm9v\n",    // line break
        " Zm9v",     // space
        "Zm9v!A==",  // outside the alphabet
        "Zm-_",      // URL-safe alphabet
        "Zg==Zg==",  // padding in the middle
        "Zh==",      // stray bits under the padding
        "Zm9=",      // stray bits under one pad
    };
    for (const char* s : bad) EXPECT_FALSE(base64Decode(s).has_value()) << s;
}

}  // namespace
}  // namespace kestrovane
