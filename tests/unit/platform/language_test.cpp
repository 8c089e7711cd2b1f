#include "platform/language.h"

#include <gtest/gtest.h>

namespace kestrovane {
namespace {

TEST(Language, FromTheMessagesLocale) {
    struct Row {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        Language expected;
    };
    constexpr auto ja = Language::Japanese;
    constexpr auto en = Language::English;
    const Row rows[] = {
        {nullptr, nullptr, "ja_JP.UTF-8", ja},
        {nullptr, nullptr, "ja", ja},
        {nullptr, nullptr, "ja_JP@cjknarrow", ja},
        {nullptr, nullptr, "fr_FR.UTF-8", en},
        {nullptr, nullptr, "en_US.UTF-8", en},
        {nullptr, nullptr, "C.UTF-8", en},
        {nullptr, nullptr, "C", en},
        {nullptr, nullptr, "POSIX", en},
        {nullptr, nullptr, nullptr, en},
        {nullptr, nullptr, "jam_JM", en},
        // LC_ALL overrides both, LC_MESSAGES overrides LANG; an empty variable counts as unset.
        {"en_GB.UTF-8", "ja_JP.UTF-8", "ja_JP.UTF-8", en},
        {"ja_JP.UTF-8", nullptr, "de_DE.UTF-8", ja},
        {nullptr, "ja_JP.UTF-8", "en_US.UTF-8", ja},
        {nullptr, "fr_FR.UTF-8", "ja_JP.UTF-8", en},
        {"", "", "ja_JP.UTF-8", ja},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(languageOf(r.lcAll, r.lcMessages, r.lang), r.expected)
            << (r.lcAll ? r.lcAll : "-") << " " << (r.lcMessages ? r.lcMessages : "-") << " "
            << (r.lang ? r.lang : "-");
    }
}

}  // namespace
}  // namespace kestrovane
