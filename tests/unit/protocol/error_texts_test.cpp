#include "protocol/error_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

namespace kestrovane {
namespace {

bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A text a phone can be told that has no English (or English that is still Japanese) fails here,
// before the page, the terminal or kestrovane-remote could show it untranslated.
TEST(PhoneTexts, EveryTextHasItsEnglish) {
    std::set<std::string_view> japanese;
    std::set<std::string_view> names;
    for (const auto& e : ErrorText::kAll) {
        ASSERT_NE(e.english, nullptr) << e.name;
        EXPECT_FALSE(std::string_view(e.english).empty()) << e.name << " has no English";
        EXPECT_TRUE(ascii(e.english)) << e.name << ": " << e.english;
        EXPECT_FALSE(ascii(e.japanese)) << e.name << " is not Japanese: " << e.japanese;
        EXPECT_TRUE(japanese.insert(e.japanese).second) << e.name << " repeats another text";
        EXPECT_TRUE(names.insert(e.name).second) << e.name;
    }
}

// The constants the helper sends are the table's Japanese, not copies of it.
TEST(PhoneTexts, ConstantsAreTheTablesJapanese) {
    const auto japaneseOf = [](std::string_view name) {
        for (const auto& e : ErrorText::kAll) {
            if (name == e.name) return e.japanese;
        }
        return static_cast<const char*>(nullptr);
    };
    EXPECT_EQ(japaneseOf("kPairAgain"), ErrorText::kPairAgain);
    EXPECT_EQ(japaneseOf("kKeepAwakeFailed"), ErrorText::kKeepAwakeFailed);
    EXPECT_EQ(japaneseOf("kMonitorStoppedAnswering"), ErrorText::kMonitorStoppedAnswering);
    EXPECT_STREQ(ErrorText::kPairAgain, "組み合わせからやり直してください");
}

TEST(PhoneTexts, ShownBesideTheJapaneseForOtherReaders) {
    struct Row {
        std::string text;
        Language language;
        std::string shown;
    };
    const Row rows[] = {
        {ErrorText::kBadSignature, Language::Japanese, "署名が合いません"},
        {ErrorText::kBadSignature, Language::English, "署名が合いません (The signature does not match)"},
        {ErrorText::kDisplaySleepFailed, Language::English,
         "この画面は Mac から消せません (The computer cannot turn these displays off)"},
        // Not one of the texts (a newer helper's, say): as it came, in either language.
        {"新しい文", Language::English, "新しい文"},
        {"", Language::English, ""},
        // Only the whole text matches.
        {std::string(ErrorText::kBadSignature) + "。", Language::English, "署名が合いません。"},
    };
    for (const Row& r : rows) EXPECT_EQ(ErrorText::shown(r.text, r.language), r.shown) << r.text;
    EXPECT_EQ(ErrorText::englishOf("新しい文"), nullptr);
}

}  // namespace
}  // namespace kestrovane
