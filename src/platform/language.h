#pragma once

#include <cstdlib>
#include <string_view>

namespace kestrovane {

// The two languages the helper speaks to people: Japanese, its own, and English for everyone else.
// What goes over the wire is always the Japanese.
enum class Language { Japanese, English };

// The language of the messages locale as the C library resolves it: LC_ALL, then LC_MESSAGES, then
// LANG, the first that is set and not empty. Japanese only when that names Japanese ("ja",
// "ja_JP.UTF-8"); the C locale, no locale and every other language get English.
inline Language languageOf(const char* lcAll, const char* lcMessages, const char* lang) {
    for (const char* value : {lcAll, lcMessages, lang}) {
        if (value == nullptr || *value == '\0') continue;
        const std::string_view v(value);
        const bool japanese =
            v.substr(0, 2) == "ja" && (v.size() == 2 || v[2] == '_' || v[2] == '-' || v[2] == '.' || v[2] == '@');
        return japanese ? Language::Japanese : Language::English;
    }
    return Language::English;
}

inline Language languageFromEnvironment() {
    return languageOf(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

}  // namespace kestrovane
