#include "app/page_address.h"

#include <gtest/gtest.h>

namespace kestrovane {
namespace {

using namespace PageAddress;

TEST(PageAddress, UrlsPutIPv4FirstAndBracketIPv6) {
    EXPECT_EQ(urls({"2001:db8::5", "192.168.1.20", "fd00::2", "10.0.0.7"}, 49770),
              (std::vector<std::string>{"http://192.168.1.20:49770/", "http://10.0.0.7:49770/",
                                        "http://[2001:db8::5]:49770/", "http://[fd00::2]:49770/"}));
    EXPECT_EQ(terminalText({}), "page: no network address is up; a phone on the LAN cannot reach the page yet\n");
}

TEST(PageAddress, TheLocalNameComesFirstWhenItIsAPlainHostName) {
    const std::vector<std::string> addresses{"fd00::2", "192.168.1.20"};
    EXPECT_EQ(urls(addresses, 49771, "desk-2.local"),
              (std::vector<std::string>{"http://desk-2.local:49771/", "http://192.168.1.20:49771/",
                                        "http://[fd00::2]:49771/"}));
    // Unknown yet, or not something to put into a URL: the addresses alone.
    for (const std::string name : {"", "desk.local/evil", "a b.local", "x@y.local"}) {
        EXPECT_EQ(urls(addresses, 49771, name),
                  (std::vector<std::string>{"http://192.168.1.20:49771/", "http://[fd00::2]:49771/"}))
            << name;
    }
}

TEST(PageAddress, LanAddressesLeaveOutLoopbackAndLinkLocal) {
    for (const auto& a : lanAddresses()) {
        EXPECT_NE(a.rfind("127.", 0), 0u) << a;
        EXPECT_NE(a, "::1");
        EXPECT_NE(a.rfind("fe80:", 0), 0u) << a;
    }
}

// The three finder patterns: 7x7 dark ring, light ring, 3x3 dark core, in three corners.
bool finderAt(const QrMatrix& m, std::size_t top, std::size_t left) {
    for (std::size_t y = 0; y < 7; ++y) {
        for (std::size_t x = 0; x < 7; ++x) {
            const bool ring = y == 0 || y == 6 || x == 0 || x == 6;
            const bool core = y >= 2 && y <= 4 && x >= 2 && x <= 4;
            if (m[top + y][left + x] != (ring || core)) return false;
        }
    }
    return true;
}

TEST(PageAddress, QrCodeHasItsFindersAndSurvivesHalfBlocks) {
    const auto m = qrMatrix("http://192.168.100.200:49770/");
    ASSERT_GE(m.size(), 21u);
    ASSERT_EQ((m.size() - 17) % 4, 0u) << "a QR side is 17 + 4 x version";
    const auto n = m.size();
    EXPECT_TRUE(finderAt(m, 0, 0));
    EXPECT_TRUE(finderAt(m, 0, n - 7));
    EXPECT_TRUE(finderAt(m, n - 7, 0));
    EXPECT_FALSE(finderAt(m, n - 7, n - 7));

    // Read the half blocks back: every module and the quiet zone come out as they went in, and
    // each line sets both of its colours and resets them, whatever the terminal's own are.
    const int quiet = 4;
    const auto text = qrHalfBlocks(m, quiet);
    std::vector<std::vector<bool>> dark;
    std::size_t at = 0;
    const std::string colours = kQrColours;
    const std::string reset = kQrReset;
    while (at < text.size()) {
        const auto eol = text.find('\n', at);
        auto line = text.substr(at, eol - at);
        at = eol + 1;
        ASSERT_EQ(line.rfind(colours, 0), 0u);
        ASSERT_GE(line.size(), colours.size() + reset.size());
        ASSERT_EQ(line.substr(line.size() - reset.size()), reset);
        line = line.substr(colours.size(), line.size() - colours.size() - reset.size());
        std::vector<bool> top;
        std::vector<bool> bottom;
        for (std::size_t i = 0; i < line.size();) {
            if (line[i] == ' ') {
                top.push_back(false);
                bottom.push_back(false);
                i += 1;
                continue;
            }
            const auto glyph = line.substr(i, 3);
            top.push_back(glyph == "\u2588" || glyph == "\u2580");
            bottom.push_back(glyph == "\u2588" || glyph == "\u2584");
            i += 3;
        }
        dark.push_back(top);
        dark.push_back(bottom);
    }
    const std::size_t size = n + 2 * quiet;
    ASSERT_GE(dark.size(), size);
    for (std::size_t y = 0; y < size; ++y) {
        ASSERT_EQ(dark[y].size(), size) << y;
        for (std::size_t x = 0; x < size; ++x) {
            const bool inside = y >= quiet && x >= quiet && y < n + quiet && x < n + quiet;
            const bool expected = inside && m[y - quiet][x - quiet];
            ASSERT_EQ(dark[y][x], expected) << y << "," << x;
        }
    }
}

}  // namespace
}  // namespace kestrovane
