#include "capabilities/capability_parser.h"

#include <limits>

namespace kestrovane::CapabilityParser {

namespace {

// A hexadecimal token built one digit at a time, so an arbitrarily long run of digits costs no
// memory; once it no longer fits a signed 64-bit integer it is remembered as unusable.
class Token {
public:
    void append(int digit) {
        present_ = true;
        if (tooLarge_) return;
        constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
        if (value_ > (limit - digit) / 16) {
            tooLarge_ = true;
            return;
        }
        value_ = value_ * 16 + digit;
    }
    bool present() const { return present_; }
    bool usable() const { return present_ && !tooLarge_; }
    std::int64_t value() const { return value_; }
    void clear() { *this = Token{}; }

private:
    std::int64_t value_ = 0;
    bool present_ = false;
    bool tooLarge_ = false;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::map<std::int64_t, std::vector<std::int64_t>> parse(std::string_view text) {
    std::map<std::int64_t, std::vector<std::int64_t>> result;

    constexpr std::string_view marker = "vcp(";
    const auto start = text.find(marker);
    if (start == std::string_view::npos) return result;

    int depth = 1;
    Token token;
    bool haveCode = false;
    std::int64_t code = 0;
    std::vector<std::int64_t> values;

    auto flush = [&] {
        if (!token.present()) return;
        if (token.usable()) {
            if (depth == 2) {
                values.push_back(token.value());
            } else if (depth == 1) {
                code = token.value();
                haveCode = true;
                result[code].clear();
            }
        }
        token.clear();
    };

    for (std::size_t i = start + marker.size(); i < text.size() && depth > 0; ++i) {
        const char c = text[i];
        if (c == '(') {
            flush();
            ++depth;
            values.clear();
        } else if (c == ')') {
            flush();
            if (depth == 2 && haveCode) result[code] = values;
            --depth;
        } else if (c == ' ') {
            flush();
        } else if (const int digit = hexDigit(c); digit >= 0) {
            token.append(digit);
        }
        // Every other character (tabs and line breaks included) neither ends nor enters a token.
    }
    // A token still open when the text runs out belongs to a truncated string and is not trusted.
    return result;
}

}  // namespace kestrovane::CapabilityParser
