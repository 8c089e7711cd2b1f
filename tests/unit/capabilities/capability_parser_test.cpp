#include "capabilities/capability_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrovane {
namespace {

using Result = std::map<std::int64_t, std::vector<std::int64_t>>;

struct Case {
    const char* why;
    std::string text;
    Result expected;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.why;
}

class CapabilityParserTable : public testing::TestWithParam<Case> {};

TEST_P(CapabilityParserTable, Parses) {
    const Case& c = GetParam();
    EXPECT_EQ(CapabilityParser::parse(c.text), c.expected) << c.why << "\ntext: " << c.text;
}

// Quirky inputs, each row saying which rule it pins down.
INSTANTIATE_TEST_SUITE_P(
    Rules, CapabilityParserTable,
    testing::Values(
        Case{"codes and value lists",
             "vcp(10 12 14(05 08 0B) 60(0F 11))",
             {{16, {}}, {18, {}}, {20, {5, 8, 11}}, {96, {15, 17}}}},
        Case{"a space before the value list changes nothing", "vcp(14 (05 08))", {{20, {5, 8}}}},
        Case{"the section name in capitals does not count", "VCP(10)", {}},
        Case{"no section at all", "(prot(monitor)type(lcd))", {}}, Case{"empty text", "", {}},
        Case{"text ends right after the section opens", "vcp(", {}},
        Case{"no space allowed between name and parenthesis", "vcp (10)", {}},
        Case{"the last token of a truncated text is dropped", "vcp(10 12", {{16, {}}}},
        Case{"a code repeated without values replaces its list", "vcp(14(05 08) 14)", {{20, {}}}},
        Case{"a nested group empties the list; deeper numbers dropped", "vcp(14(05(01) 08))", {{20, {8}}}},
        Case{"a value group before any code is dropped", "vcp((01 02) 10)", {{16, {}}}},
        Case{"a later group without a code replaces the last code's list", "vcp(14(05) (07))", {{20, {7}}}},
        Case{"other characters are ignored inside a token", "vcp(1x0)", {{16, {}}}},
        Case{"repeated values stay", "vcp(14(05 05))", {{20, {5, 5}}}},
        Case{"seventeen F digits do not fit and are dropped", "vcp(10 FFFFFFFFFFFFFFFFF 12)", {{16, {}}, {18, {}}}},
        Case{"the largest signed 64-bit number fits", "vcp(7FFFFFFFFFFFFFFF)", {{INT64_MAX, {}}}},
        Case{"one past the largest does not", "vcp(8000000000000000 10)", {{16, {}}}},
        Case{"leading zeros do not make a token too large", "vcp(00000000000000000010)", {{16, {}}}},
        Case{"a too-large value is dropped from its list", "vcp(14(05 10000000000000000 08))", {{20, {5, 8}}}},
        Case{"a tab does not separate tokens", "vcp(10\t12)", {{0x1012, {}}}},
        Case{"line breaks do not separate tokens", "vcp(10\r\n12 14)", {{0x1012, {}}, {20, {}}}},
        Case{"lower-case hex digits", "vcp(dc(0a 0B))", {{0xDC, {10, 11}}}},
        Case{"bytes above 0x7F are ignored",
             "vcp(1\xC3\xA9"
             "0 12)",
             {{16, {}}, {18, {}}}},
        Case{"nothing after the section's closing parenthesis is read", "vcp(10)12 vcp(14) 60(01)", {{16, {}}}},
        Case{"the section may come after others",
             "(prot(monitor)cmds(01 02 E3)vcp(10 62)mccs_ver(2.1))",
             {{16, {}}, {98, {}}}},
        Case{"an empty value list", "vcp(60() 10)", {{96, {}}, {16, {}}}},
        Case{"an unclosed value list is never stored", "vcp(10 14(05 08", {{16, {}}, {20, {}}}}));

// Capability strings read from real monitors, with the codes and values read off each by hand.
INSTANTIATE_TEST_SUITE_P(
    RealMonitors, CapabilityParserTable,
    testing::Values(
        Case{"Dell U3011 (ddcutil documentation, cap_u3011_verbose_output)",
             "(prot(monitor)type(lcd)model(U3011)cmds(01 02 03 07 0C E3 F3)vcp(02 04 05 06 08 10 12 14(01 05 08 0B "
             "0C) 16 18 1A 52 60(01 03 04 0C 0F 11 12) AC AE B2 B6 C6 C8 C9 D6(01 04 05) DC(00 02 03 04 05) DF "
             "FD)mccs_ver(2.1)mswhql(1))",
             {{0x02, {}},
              {0x04, {}},
              {0x05, {}},
              {0x06, {}},
              {0x08, {}},
              {0x10, {}},
              {0x12, {}},
              {0x14, {0x01, 0x05, 0x08, 0x0B, 0x0C}},
              {0x16, {}},
              {0x18, {}},
              {0x1A, {}},
              {0x52, {}},
              {0x60, {0x01, 0x03, 0x04, 0x0C, 0x0F, 0x11, 0x12}},
              {0xAC, {}},
              {0xAE, {}},
              {0xB2, {}},
              {0xB6, {}},
              {0xC6, {}},
              {0xC8, {}},
              {0xC9, {}},
              {0xD6, {0x01, 0x04, 0x05}},
              {0xDC, {0x00, 0x02, 0x03, 0x04, 0x05}},
              {0xDF, {}},
              {0xFD, {}}}},
        Case{"BenQ G2400 (ddccontrol-db issue 39, raw output of ddccontrol -p -c -d)",
             "(prot(monitor)type(LCD)model(G2400)cmds(01 02 03 07 0C E3 F3)vcp(02 04 05 08 0B 0C 10 12 14(01 04 05 08 "
             "0B) 16 18 1A 3E 52 60(01 03) 6C 6E 70 AC AE B2 B6 C0 C8 C9 CA CC(01 02 03 04 05 06 0A) D6(01 05) "
             "DF)mswhql(1)asset_eep(40)mccs_ver(2.0))",
             {{0x02, {}},           {0x04, {}}, {0x05, {}},
              {0x08, {}},           {0x0B, {}}, {0x0C, {}},
              {0x10, {}},           {0x12, {}}, {0x14, {0x01, 0x04, 0x05, 0x08, 0x0B}},
              {0x16, {}},           {0x18, {}}, {0x1A, {}},
              {0x3E, {}},           {0x52, {}}, {0x60, {0x01, 0x03}},
              {0x6C, {}},           {0x6E, {}}, {0x70, {}},
              {0xAC, {}},           {0xAE, {}}, {0xB2, {}},
              {0xB6, {}},           {0xC0, {}}, {0xC8, {}},
              {0xC9, {}},           {0xCA, {}}, {0xCC, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0A}},
              {0xD6, {0x01, 0x05}}, {0xDF, {}}}},
        Case{"Lenovo P44w-10 (ddccontrol-db issue 121, raw output of ddccontrol -p -c -d); note the spaces "
             "inside 60( 0F ...) and DC(... 05 )",
             "(prot(monitor)type(lcd)model(P44w-10)cmds(01 02 03 07 0C E3 F3)vcp(02 04 05 08 10 12 14(01 05 06 08 0B "
             "0C 0D) 16 18 1A 52 60( 0F 11 12 13 14) 86(01 02 05 0B 0F 10) 95 96 A4 A5 AC AE B2 B6 C6 C8 C9 CC(02 03 "
             "04 05 06 09 0A 0D) D6(01 04 05) DC(00 01 06 03 05 ) DF E0(00 01 02) EA(00 01) EC(00 01) ED(00 01) EF(00 "
             "01) F0(01 02 03 05 06) F1(01 0C 0D) F2(00 01) F4 F5(00 01 02) FD)mccs_ver(2.2)mswhql(1))",
             {{0x02, {}},
              {0x04, {}},
              {0x05, {}},
              {0x08, {}},
              {0x10, {}},
              {0x12, {}},
              {0x14, {0x01, 0x05, 0x06, 0x08, 0x0B, 0x0C, 0x0D}},
              {0x16, {}},
              {0x18, {}},
              {0x1A, {}},
              {0x52, {}},
              {0x60, {0x0F, 0x11, 0x12, 0x13, 0x14}},
              {0x86, {0x01, 0x02, 0x05, 0x0B, 0x0F, 0x10}},
              {0x95, {}},
              {0x96, {}},
              {0xA4, {}},
              {0xA5, {}},
              {0xAC, {}},
              {0xAE, {}},
              {0xB2, {}},
              {0xB6, {}},
              {0xC6, {}},
              {0xC8, {}},
              {0xC9, {}},
              {0xCC, {0x02, 0x03, 0x04, 0x05, 0x06, 0x09, 0x0A, 0x0D}},
              {0xD6, {0x01, 0x04, 0x05}},
              {0xDC, {0x00, 0x01, 0x06, 0x03, 0x05}},
              {0xDF, {}},
              {0xE0, {0x00, 0x01, 0x02}},
              {0xEA, {0x00, 0x01}},
              {0xEC, {0x00, 0x01}},
              {0xED, {0x00, 0x01}},
              {0xEF, {0x00, 0x01}},
              {0xF0, {0x01, 0x02, 0x03, 0x05, 0x06}},
              {0xF1, {0x01, 0x0C, 0x0D}},
              {0xF2, {0x00, 0x01}},
              {0xF4, {}},
              {0xF5, {0x00, 0x01, 0x02}},
              {0xFD, {}}}}));

// A monitor that falls silent part-way hands over a prefix of its string; every prefix must parse
// to a subset of the whole, never to a code or value the monitor did not list.
TEST(CapabilityParser, EveryPrefixOfARealStringYieldsASubset) {
    const std::string full =
        "(prot(monitor)type(lcd)model(U3011)cmds(01 02 03 07 0C E3 F3)vcp(02 04 05 06 08 10 12 14(01 05 08 0B 0C) 16 "
        "18 1A 52 60(01 03 04 0C 0F 11 12) AC AE B2 B6 C6 C8 C9 D6(01 04 05) DC(00 02 03 04 05) DF FD)mccs_ver(2.1))";
    const Result whole = CapabilityParser::parse(full);
    for (std::size_t n = 0; n <= full.size(); ++n) {
        const Result part = CapabilityParser::parse(std::string_view(full).substr(0, n));
        for (const auto& [code, values] : part) {
            const auto it = whole.find(code);
            ASSERT_NE(it, whole.end()) << "prefix length " << n << " invented code " << code;
            // A list is stored only at its closing parenthesis, so a stored list is always complete.
            if (!values.empty()) {
                EXPECT_EQ(values, it->second) << "prefix length " << n;
            }
        }
    }
}

}  // namespace
}  // namespace kestrovane
