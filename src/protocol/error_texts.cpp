#include "protocol/error_texts.h"

namespace kestrovane::ErrorText {

const char* englishOf(std::string_view japanese) {
    for (const Entry& e : kAll) {
        if (japanese == e.japanese) return e.english;
    }
    return nullptr;
}

std::string shown(std::string_view text, Language language) {
    std::string out(text);
    if (language == Language::Japanese) return out;
    if (const char* english = englishOf(text)) out.append(" (").append(english).append(")");
    return out;
}

}  // namespace kestrovane::ErrorText
