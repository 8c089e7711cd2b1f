#include "protocol/json_write.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

namespace kestrovane::json_write {

// Length of the well-formed UTF-8 sequence starting at text[i] (at least two bytes, first byte
// >= 0x80), or 0 when it is malformed: overlong forms, surrogates and code points beyond U+10FFFF
// are malformed, as in the tree dump's decoder.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const auto continuation = [&](std::size_t at, unsigned char low, unsigned char high) {
        return at < text.size() && byte(at) >= low && byte(at) <= high;
    };
    const unsigned char lead = byte(i);
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(i + 1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(i + 1, low, high) && continuation(i + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(i + 1, low, high) && continuation(i + 2, 0x80, 0xBF) && continuation(i + 3, 0x80, 0xBF) ? 4
                                                                                                                    : 0;
    }
    return 0;
}

namespace {

// Each byte's text inside a JSON string, as up to eight bytes to store (little end first) and
// how many of them count: the byte itself for most, \" \\ \b \f \n \r \t, other control
// characters as \u00xx. Bytes from 0x80 up stand for themselves once their UTF-8 sequence has
// been checked.
struct Escapes {
    std::array<std::uint64_t, 256> text{};
    std::array<std::uint8_t, 256> length{};
};

constexpr Escapes kEscapes = [] {
    Escapes e;
    const auto put = [&e](unsigned char c, std::string_view text) {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
            word |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
        e.text[c] = word;
        e.length[c] = static_cast<std::uint8_t>(text.size());
    };
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 0; c < 256; ++c) {
        const auto byte = static_cast<unsigned char>(c);
        if (c < 0x20) {
            const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            put(byte, std::string_view(escape, sizeof escape));
        } else {
            const char self = static_cast<char>(byte);
            put(byte, std::string_view(&self, 1));
        }
    }
    put('"', "\\\"");
    put('\\', "\\\\");
    put('\b', "\\b");
    put('\f', "\\f");
    put('\n', "\\n");
    put('\r', "\\r");
    put('\t', "\\t");
    return e;
}();

}  // namespace

void string(std::string& out, std::string_view text) {
    // Two passes: the first finds the exact length and whether the UTF-8 is well formed; the
    // second writes into room made once. A reply's body, escaped again into its envelope, has a
    // quote every few bytes: a branch per byte to escape, mispredicted that often, cost more than
    // everything else. So bytes are looked at sixteen at a time where the processor allows, and
    // one by one without a branch (eight bytes stored, the escape's length kept) elsewhere.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t length = size + 2;
    std::size_t i = 0;
    // One byte, or one UTF-8 sequence; false when the sequence is malformed.
    const auto count = [&]() {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            length += kEscapes.length[c] - 1u;
            ++i;
            return true;
        }
        const std::size_t sequence = utf8SequenceLength(text, i);
        i += sequence;
        return sequence != 0;
    };
    bool wellFormed = true;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    while (wellFormed && i + 16 <= size) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
        const auto control = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v)));
        if ((high | control) != 0) {
            // UTF-8 or a control character: these sixteen one by one (a sequence may run past them).
            const std::size_t end = i + 16;
            while (wellFormed && i < end) wellFormed = count();
            continue;
        }
        const auto special = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
        length += static_cast<std::size_t>(__builtin_popcount(special));
        i += 16;
    }
#endif
    while (wellFormed && i < size) wellFormed = count();
    if (!wellFormed) {
        // Rare: let the tree dump decide how the bad bytes are replaced.
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }

    const std::size_t start = out.size();
    // Room for the spare bytes of the last store, cut off again below.
    constexpr std::size_t kSpare = 16;
    out.resize(start + length + kSpare);
    char* at = out.data() + start;
    *at++ = '"';
    i = 0;
#if defined(__SSE2__)
    // Each store copies sixteen bytes from where the unwritten ones start; the loads then reach
    // up to 31 bytes ahead.
    while (i + 32 <= size) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v);
        auto special = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)))));
        unsigned copied = 0;
        while (special != 0) {
            const auto k = static_cast<unsigned>(__builtin_ctz(special));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + copied)));
            at += k - copied;
            const std::uint64_t escape = kEscapes.text[bytes[i + k]];
            std::memcpy(at, &escape, sizeof escape);
            at += kEscapes.length[bytes[i + k]];
            copied = k + 1;
            special &= special - 1;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + copied)));
        at += 16 - copied;
        i += 16;
    }
#endif
    for (; i < size; ++i) {
        const unsigned char c = bytes[i];
        const std::uint64_t escape = kEscapes.text[c];
        std::memcpy(at, &escape, sizeof escape);
        at += kEscapes.length[c];
    }
    *at = '"';
    out.resize(start + length);
}

}  // namespace kestrovane::json_write
