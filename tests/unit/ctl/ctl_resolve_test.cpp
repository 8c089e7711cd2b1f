// Which monitor a name means and which value a step, a label or a share means.

#include "ctl/ctl_resolve.h"

#include <gtest/gtest.h>

namespace kestrovane::ctl {
namespace {

using nlohmann::json;

DisplayState monitor(std::string id, std::string name, std::int64_t brightness, std::int64_t max) {
    DisplayState d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.features = {VCPFeature{16, {}}, VCPFeature{96, {15, 17, 18}}};
    d.values = {{"16", brightness}, {"96", 15}};
    d.maxes = {{"16", max}};
    return d;
}

const std::vector<DisplayState> kTwo = {monitor("10ac-a0b8-1234", "DELL U2720Q", 40, 100),
                                        monitor("0469-0001-0000", "Studio Display", 30, 255)};

TEST(CtlResolve, MonitorsByIdNumberOrName) {
    const std::vector<std::pair<std::string, std::size_t>> found = {
        {"0469-0001-0000", 1}, {"1", 0}, {"2", 1}, {"dell u2720q", 0}, {"studio", 1}, {"U2720", 0},
    };
    for (const auto& [text, index] : found) {
        const auto r = resolveMonitor(kTwo, text);
        ASSERT_TRUE(std::holds_alternative<std::size_t>(r)) << text << ": " << std::get<Refusal>(r).message;
        EXPECT_EQ(std::get<std::size_t>(r), index) << text;
    }
    for (const std::string text : {"3", "0", "LG", ""}) {
        EXPECT_TRUE(std::holds_alternative<Refusal>(resolveMonitor(kTwo, text))) << text;
    }
    // A part of a name that fits both is not guessed at.
    const std::vector<DisplayState> twins = {monitor("a", "DELL P2419H", 1, 100), monitor("b", "DELL P2419H", 1, 100)};
    EXPECT_NE(std::get<Refusal>(resolveMonitor(twins, "dell")).message.find("several"), std::string::npos);
    EXPECT_NE(std::get<Refusal>(resolveMonitor({}, "1")).message.find("no monitor"), std::string::npos);
}

TEST(CtlResolve, StepsStayWithinTheMonitorsRange) {
    const DisplayState& studio = kTwo[1];  // brightness 30 of 255
    struct Row {
        json valueRequest;
        std::optional<std::int64_t> intended;
        std::int64_t expected;
    };
    const std::vector<Row> rows = {
        {{{"by", 10}}, std::nullopt, 40},
        {{{"by", -10}}, std::nullopt, 20},
        {{{"by", -100}}, std::nullopt, 0},
        {{{"by", 300}}, std::nullopt, 255},
        // A write still in flight is what the next step builds on.
        {{{"by", 10}}, 200, 210},
        {{{"by", 100}}, 200, 255},
        // A number is passed on as given: the write refuses it as it refuses a phone's.
        {{{"to", 300}}, std::nullopt, 300},
    };
    for (const auto& row : rows) {
        const auto r = resolveValue(studio, 16, row.valueRequest, row.intended);
        ASSERT_TRUE(std::holds_alternative<std::int64_t>(r)) << row.valueRequest.dump();
        EXPECT_EQ(std::get<std::int64_t>(r), row.expected) << row.valueRequest.dump();
    }
}

TEST(CtlResolve, StepsNeedARangeAndAKnownValue) {
    EXPECT_TRUE(std::holds_alternative<Refusal>(resolveValue(kTwo[0], 96, {{"by", 1}}, std::nullopt)));
    DisplayState unread = kTwo[0];
    unread.values.clear();
    EXPECT_TRUE(std::holds_alternative<Refusal>(resolveValue(unread, 16, {{"by", 1}}, std::nullopt)));
    EXPECT_EQ(std::get<std::int64_t>(resolveValue(unread, 16, {{"by", 5}}, 50)), 55);
}

TEST(CtlResolve, InputsByTheirLabels) {
    for (const std::string label : {"HDMI 1", "hdmi-1", "HDMI1"}) {
        EXPECT_EQ(std::get<std::int64_t>(resolveValue(kTwo[0], 96, {{"label", label}}, std::nullopt)), 17) << label;
    }
    EXPECT_EQ(std::get<std::int64_t>(resolveValue(kTwo[0], 96, {{"label", "displayport1"}}, std::nullopt)), 15);
    const auto missing = resolveValue(kTwo[0], 96, {{"label", "VGA 1"}}, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Refusal>(missing));
    // The refusal lists what the monitor does take.
    EXPECT_NE(std::get<Refusal>(missing).message.find("HDMI 2"), std::string::npos);
}

TEST(CtlResolve, AllTakesTheSameShareOfEachMaximum) {
    EXPECT_EQ(shareValue(kTwo[0], 16, 50, false, std::nullopt), 50);
    EXPECT_EQ(shareValue(kTwo[1], 16, 50, false, std::nullopt), 128);  // 127.5 rounded
    EXPECT_EQ(shareValue(kTwo[1], 16, 10, true, std::nullopt), 56);    // 30 + 26
    EXPECT_EQ(shareValue(kTwo[0], 16, -50, true, std::nullopt), 0);
    EXPECT_EQ(shareValue(kTwo[0], 16, 10, true, 95), 100);
    // A control the monitor lacks, or one with listed values, is left alone.
    EXPECT_EQ(shareValue(kTwo[0], 18, 50, false, std::nullopt), std::nullopt);
    EXPECT_EQ(shareValue(kTwo[0], 96, 50, false, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kestrovane::ctl
