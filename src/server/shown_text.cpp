#include "server/shown_text.h"

#include <cstdint>

namespace kestrovane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026

// One code point decoded from the front of `s`; consumed = bytes taken (at least 1). nullopt-like
// result (-1) for a malformed, overlong or surrogate sequence.
long decodeOne(std::string_view s, std::size_t& consumed) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    consumed = 1;
    if (b0 < 0x80) return b0;
    int length = 0;
    std::uint32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        cp = b0 & 0x07;
    } else {
        return -1;
    }
    if (s.size() < static_cast<std::size_t>(length)) return -1;
    for (int i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    consumed = static_cast<std::size_t>(length);
    return static_cast<long>(cp);
}

bool unsafe(std::uint32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return true;       // C0 and DEL: cursor moves, escapes, line ends
    if (cp >= 0x80 && cp <= 0x9F) return true;      // C1, CSI (U+009B) among them
    if (cp == 0x061C) return true;                  // Arabic letter mark
    if (cp == 0x200E || cp == 0x200F) return true;  // left-to-right and right-to-left marks
    if (cp >= 0x2028 && cp <= 0x202E) return true;  // line and paragraph separators, embeddings, overrides
    if (cp >= 0x2066 && cp <= 0x2069) return true;  // isolates
    if (cp == 0x200B || cp == 0xFEFF) return true;  // zero-width space and no-break space: hide a cut
    if (cp >= 0x2060 && cp <= 0x2064) return true;  // word joiner and invisible operators
    if (cp == 0x00AD || cp == 0x180E) return true;  // soft hyphen, Mongolian vowel separator
    // Hangul fillers: drawn as nothing, so a name of them looks empty or pads out a line.
    if (cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0) return true;
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return true;  // interlinear annotation marks: hide what they enclose
    return false;
}

}  // namespace

std::string shownText(std::string_view text, std::size_t maxCharacters) {
    std::string out;
    out.reserve(text.size() < 256 ? text.size() : 256);
    std::size_t characters = 0;
    while (!text.empty()) {
        if (characters == maxCharacters) {
            out += kEllipsis;
            break;
        }
        std::size_t consumed = 0;
        const long cp = decodeOne(text, consumed);
        if (cp < 0 || unsafe(static_cast<std::uint32_t>(cp))) {
            out += kReplacement;
        } else {
            out.append(text.substr(0, consumed));
        }
        text.remove_prefix(consumed);
        ++characters;
    }
    return out;
}

}  // namespace kestrovane
