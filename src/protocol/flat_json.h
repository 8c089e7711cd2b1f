#pragma once

// A quick reader for the flat JSON objects that make up nearly all traffic: envelopes and commands,
// whose members are strings, integers, booleans or null. Internal to kv_protocol.
//
// It reads only a strict subset of JSON and gives up on anything outside it (nested values,
// fractions and exponents, \u escapes, long numbers, a byte order mark, invalid UTF-8 or control
// characters in strings, malformed text): the caller then reads the text with the full parser,
// which also decides what is invalid. Within the subset it yields the same values as the full
// parser.

#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "protocol/json_write.h"

namespace kestrovane::flat_json {

struct Value {
    enum class Kind { null, boolean, integer, string };
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::string string;
};

// Member(name, value) is called for each member in order and returns false to give up (for
// example on a repeated name whose handling the caller leaves to the full parser). True when the
// whole text was one object of the subset and every member was taken.
template <typename Member>
bool read(std::string_view text, Member&& member);

namespace detail {

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool atEnd() const { return at_ == text_.size(); }
    void skipSpace() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    bool string(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        std::size_t run = at_;
        while (at_ < text_.size()) {
            skipPlain();
            if (at_ >= text_.size()) break;
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                out.append(text_.data() + run, at_ - run);
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                const std::size_t length = json_write::utf8SequenceLength(text_, at_);
                if (length == 0) return false;
                at_ += length;
                continue;
            }
            if (c != '\\') {
                ++at_;
                continue;
            }
            out.append(text_.data() + run, at_ - run);
            if (++at_ >= text_.size()) return false;
            switch (text_[at_]) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                default:
                    return false;  // \u and anything else: the full parser decides
            }
            run = ++at_;
        }
        return false;
    }

    bool value(Value& v) {
        const char c = peek();
        if (c == '"') {
            v.kind = Value::Kind::string;
            return string(v.string);
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        if (word("true")) {
            v.kind = Value::Kind::boolean;
            v.boolean = true;
            return true;
        }
        if (word("false")) {
            v.kind = Value::Kind::boolean;
            v.boolean = false;
            return true;
        }
        if (word("null")) {
            v.kind = Value::Kind::null;
            return true;
        }
        return false;
    }

private:
    // Past the bytes of a string that stand for themselves (not a quote, a backslash, a control
    // character or UTF-8), sixteen at a time where the processor allows.
    void skipPlain() {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i lastControl = _mm_set1_epi8(0x1F);
        while (at_ + 16 <= text_.size()) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + at_));
            const __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v),
                                              _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
            // The sign bit marks UTF-8.
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(stop, v)));
            if (mask != 0) {
                at_ += static_cast<std::size_t>(__builtin_ctz(mask));
                return;
            }
            at_ += 16;
        }
#endif
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return;
            ++at_;
        }
    }

    bool word(std::string_view w) {
        if (text_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }

    bool number(Value& v) {
        const bool negative = take('-');
        const std::size_t start = at_;
        std::uint64_t magnitude = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(text_[at_] - '0');
            ++at_;
        }
        const std::size_t digits = at_ - start;
        // No digits, a leading zero, more than 18 digits, or a fraction or exponent to follow.
        if (digits == 0 || digits > 18 || (digits > 1 && text_[start] == '0')) return false;
        const char next = peek();
        if (next == '.' || next == 'e' || next == 'E') return false;
        v.kind = Value::Kind::integer;
        v.integer = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace detail

template <typename Member>
bool read(std::string_view text, Member&& member) {
    detail::Cursor cursor(text);
    cursor.skipSpace();
    if (!cursor.take('{')) return false;
    cursor.skipSpace();
    std::string name;
    Value value;
    if (!cursor.take('}')) {
        for (;;) {
            cursor.skipSpace();
            if (!cursor.string(name)) return false;
            cursor.skipSpace();
            if (!cursor.take(':')) return false;
            cursor.skipSpace();
            if (!cursor.value(value)) return false;
            if (!member(std::string_view(name), value)) return false;
            cursor.skipSpace();
            if (cursor.take(',')) continue;
            if (cursor.take('}')) break;
            return false;
        }
    }
    cursor.skipSpace();
    return cursor.atEnd();
}

}  // namespace kestrovane::flat_json
