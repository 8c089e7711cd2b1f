#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/wire.h"

namespace kestrovane {
namespace {

DisplayState monitor() {
    DisplayState d;
    d.id = "d1";
    d.name = "EIZO EV2785";
    // Code 20 listed twice: helpers read the first entry.
    d.features = {{0x10, {}}, {0x12, {}}, {0x14, {5, 6, 8}}, {0x60, {15, 17, 27}}, {0x14, {1}}};
    d.values = {{"16", 65}, {"18", 0}, {"96", 17}};
    d.maxes = {{"16", 80}, {"96", 27}};
    return d;
}

TEST(DisplayStateHelpers, Table) {
    struct Case {
        std::int64_t code;
        bool has;
        std::vector<std::int64_t> choices;
        std::optional<std::int64_t> value;
        std::int64_t maxValue;
    };
    const Case cases[] = {
        {0x10, true, {}, 65, 80},            // brightness: read, reported max
        {0x12, true, {}, 0, 100},            // contrast: value 0 is present; no max reported -> 100
        {0x14, true, {5, 6, 8}, {}, 100},    // first entry wins; never read
        {0x60, true, {15, 17, 27}, 17, 27},  // input source
        {0x62, false, {}, {}, 100},          // unsupported: nothing anywhere
        {-16, false, {}, {}, 100},           // "-16" is not "16"
        {0, false, {}, {}, 100},
    };
    const DisplayState d = monitor();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(d.has(c.code), c.has);
        EXPECT_EQ(d.choices(c.code), c.choices);
        EXPECT_EQ(d.value(c.code), c.value);
        EXPECT_EQ(d.maxValue(c.code), c.maxValue);
    }

    const DisplayState empty;
    EXPECT_FALSE(empty.has(16));
    EXPECT_TRUE(empty.choices(16).empty());
    EXPECT_FALSE(empty.value(16).has_value());
    EXPECT_EQ(empty.maxValue(16), 100);
}

TEST(DisplayStateJson, CodesAreWrittenAsDecimalKeys) {
    DisplayState d;
    d.id = "d";
    d.name = "n";
    d.values = {{std::to_string(0x10), 50}, {std::to_string(0x12), 60}};
    d.maxes = {{std::to_string(0x10), 100}};
    const std::string text = encode(d);
    EXPECT_NE(text.find(R"("values":{"16":50,"18":60})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("maxes":{"16":100})"), std::string::npos) << text;

    auto back = decodeDisplayState(R"({"id":"d","name":"n","features":[],"values":{"16":50,"18":60},"maxes":{}})");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value(0x10), 50);
    EXPECT_EQ(back->value(0x12), 60);
    EXPECT_EQ(back->maxValue(0x10), 100);
}

TEST(StateEquality, EveryFieldTakesPart) {
    HostState base;
    base.macId = "M";
    base.macName = "N";
    base.displays = {monitor()};
    base.volume = 10;
    base.muted = false;
    base.appVersion = "1";

    std::vector<HostState> variants(9, base);
    variants[0].macId = "M2";
    variants[1].macName = "N2";
    variants[2].displays.clear();
    variants[3].volume.reset();
    variants[4].muted = true;
    variants[5].keepAwake = true;
    variants[6].appVersion = "2";
    variants[7].displays[0].maxes["16"] = 81;
    variants[8].displays[0].macInput = 15;
    EXPECT_EQ(base, HostState(base));
    for (std::size_t i = 0; i < variants.size(); ++i) EXPECT_NE(variants[i], base) << i;
}

}  // namespace
}  // namespace kestrovane
