#include "protocol/json_write.h"

#include <array>
#include <cstring>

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
    // second writes every byte's escape without a branch (eight bytes stored, its length kept),
    // into room made once. A reply's body, escaped again into its envelope, has a quote every few
    // bytes: a branch per escape, mispredicted that often, cost more than everything else.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t length = size + 2;
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            length += kEscapes.length[c] - 1u;
            ++i;
            continue;
        }
        const std::size_t sequence = utf8SequenceLength(text, i);
        if (sequence == 0) {
            // Rare: let the tree dump decide how the bad bytes are replaced.
            out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        }
        i += sequence;
    }
    const std::size_t start = out.size();
    // Room for the last store's spare bytes, cut off again below.
    out.resize(start + length + sizeof(std::uint64_t));
    char* at = out.data() + start;
    *at++ = '"';
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = bytes[i];
        const std::uint64_t escape = kEscapes.text[c];
        std::memcpy(at, &escape, sizeof escape);
        at += kEscapes.length[c];
    }
    *at = '"';
    out.resize(start + length);
}

}  // namespace kestrovane::json_write
