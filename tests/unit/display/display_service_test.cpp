#include "display/display_service.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "ddc/ddc_display.h"
#include "platform/asio_queue.h"
#include "platform/defaults.h"
#include "protocol/error_texts.h"
#include "sim/simulated_monitor.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using test::ManualQueue;
using test::RecordingSleeper;
using test::TempDir;
using Values = DisplayService::Values;

// Published capability string of a Dell U3011: lists brightness, contrast, colour preset, input and
// picture mode among the watched codes, but not volume, mute or sharpness.
const std::string kDellCaps =
    "(prot(monitor)type(lcd)model(U3011)cmds(01 02 03 07 0C E3 F3)vcp(02 04 05 06 08 10 12 14(01 05 08 0B 0C) 16 18 "
    "1A 52 60(01 03 04 0C 0F 11 12) AC AE B2 B6 C6 C8 C9 D6(01 04 05) DC(00 02 03 04 05) DF FD)mccs_ver(2.1)"
    "mswhql(1))";

// Every watched code has a value on the simulated monitor, so a read of an unlisted code would be
// answered and would show up in the maps.
std::map<int, std::pair<int, int>> allWatchedValues() {
    return {{0x10, {70, 100}}, {0x12, {75, 100}}, {0x14, {5, 12}}, {0x60, {0x0F, 0x12}},
            {0x62, {30, 100}}, {0x8D, {2, 2}},    {0xDC, {3, 5}},  {0x87, {50, 100}}};
}

SimMonitorConfig monitor(std::optional<std::string> caps, std::map<int, std::pair<int, int>> values) {
    SimMonitorConfig config;
    config.name = "sim";
    config.capabilities = std::move(caps);
    config.values = std::move(values);
    return config;
}

std::string text(const std::optional<Bytes>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<absent>");
}

Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

int totalVcpReads(const SimulatedMonitor::Stats& stats) {
    int n = 0;
    for (const auto& [code, count] : stats.vcpReads) n += count;
    return n;
}

// One connected monitor: the identity its monitor source would report and the simulated hardware
// behind its I2C channel.
struct Plug {
    DisplayInfo info;
    std::shared_ptr<SimulatedMonitor> sim;
};

class DisplayServiceTest : public ::testing::Test {
protected:
    // Like discoverDisplays: every call creates fresh DDCDisplay objects over the current monitors.
    std::vector<std::shared_ptr<DDCDisplay>> discover() {
        ++walks;
        std::vector<std::shared_ptr<DDCDisplay>> result;
        for (const auto& plug : plugged) result.push_back(std::make_shared<DDCDisplay>(plug.info, plug.sim, sleeper));
        return result;
    }

    std::shared_ptr<SimulatedMonitor> plug(const std::string& id, SimMonitorConfig config) {
        auto sim = std::make_shared<SimulatedMonitor>(std::move(config));
        plugged.push_back({DisplayInfo{id, "Monitor " + id, 0x10AC, 0xA0C3, 0}, sim});
        return sim;
    }

    void refresh(bool full = false) {
        bool done = false;
        service.refresh(full, [&] {
            EXPECT_TRUE(queue.isCurrent());
            done = true;
        });
        EXPECT_FALSE(done) << "refresh must only queue its work";
        queue.drain();
        ASSERT_TRUE(done);
    }

    std::vector<DisplayState> states() {
        std::optional<std::vector<DisplayState>> got;
        service.states([&](std::vector<DisplayState> s) {
            EXPECT_TRUE(queue.isCurrent());
            got = std::move(s);
        });
        queue.drain();
        EXPECT_TRUE(got.has_value());
        return got.value_or(std::vector<DisplayState>{});
    }

    DisplayState onlyState() {
        auto all = states();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? DisplayState{} : all.front();
    }

    std::optional<DisplayError> set(const std::string& id, std::int64_t code, std::int64_t value) {
        std::optional<std::optional<DisplayError>> got;
        service.set(id, code, value, [&](std::optional<DisplayError> e) {
            EXPECT_TRUE(queue.isCurrent());
            got = std::move(e);
        });
        EXPECT_FALSE(got.has_value()) << "set must only queue its work";
        queue.drain();
        EXPECT_TRUE(got.has_value()) << "set never completed";
        return got.value_or(std::nullopt);
    }

    TempDir dir;
    Defaults defaults{dir / "defaults.json"};
    RecordingSleeper sleeper;
    ManualQueue queue;
    std::vector<Plug> plugged;
    int walks = 0;
    DisplayService service{[this] { return discover(); }, defaults, queue};
};

TEST_F(DisplayServiceTest, WithoutDisplaysEverythingIsEmptyAndSetIsNotFound) {
    EXPECT_TRUE(states().empty()) << "before the first refresh";
    refresh();
    EXPECT_EQ(walks, 1);
    EXPECT_TRUE(states().empty());
    EXPECT_EQ(set("anything", 16, 50), (DisplayError{DisplayError::Kind::notFound, ErrorText::kMonitorNotFound}));
}

TEST_F(DisplayServiceTest, FirstRefreshReadsCapabilitiesStoresThemSortedAndReadsOnlyWatchedListedCodes) {
    // Codes out of order and 0x60's values not sorted: features follow ascending code order,
    // values keep the monitor's order.
    auto sim = plug("A", monitor("(vcp(62 10 60(11 0F) 12 D6(01 04)))", allWatchedValues()));
    refresh();

    const auto stats = sim->stats();
    EXPECT_FALSE(stats.capabilityReads.empty());
    EXPECT_EQ(stats.vcpReads, (std::map<int, int>{{0x10, 1}, {0x12, 1}, {0x60, 1}, {0x62, 1}}))
        << "neither unlisted watched codes (20, 141, 220, 135) nor listed unwatched ones (214) are read";
    EXPECT_TRUE(stats.vcpWrites.empty());

    EXPECT_EQ(text(defaults.data("caps.A")),
              R"([{"code":16,"values":[]},{"code":18,"values":[]},{"code":96,"values":[17,15]},)"
              R"({"code":98,"values":[]},{"code":214,"values":[1,4]}])");

    const auto state = onlyState();
    EXPECT_EQ(state.id, "A");
    EXPECT_EQ(state.name, "Monitor A");
    EXPECT_EQ(state.features, (std::vector<VCPFeature>{{16, {}}, {18, {}}, {96, {17, 15}}, {98, {}}, {214, {1, 4}}}));
    EXPECT_EQ(state.values, (Values{{"16", 70}, {"18", 75}, {"96", 15}, {"98", 30}}));
    EXPECT_EQ(state.maxes, (Values{{"16", 100}, {"18", 100}, {"96", 0x12}, {"98", 100}}));
    EXPECT_EQ(state.macInput, 15);
}

TEST_F(DisplayServiceTest, SecondNonFullRefreshReadsNoCapabilityStringAndOnlyWatchedSupportedValues) {
    auto sim = plug("A", monitor(kDellCaps, allWatchedValues()));
    refresh();
    const auto first = sim->stats();
    const std::string stored = text(defaults.data("caps.A"));

    refresh();
    const auto second = sim->stats();
    EXPECT_EQ(second.capabilityReads.size(), first.capabilityReads.size());
    std::map<int, int> readsOfSecond;
    for (const auto& [code, count] : second.vcpReads) readsOfSecond[code] = count - first.vcpReads.at(code);
    EXPECT_EQ(readsOfSecond, (std::map<int, int>{{0x10, 1}, {0x12, 1}, {0x14, 1}, {0x60, 1}, {0xDC, 1}}));
    EXPECT_EQ(text(defaults.data("caps.A")), stored);
    EXPECT_EQ(onlyState().values, (Values{{"16", 70}, {"18", 75}, {"20", 5}, {"96", 15}, {"220", 3}}));
}

TEST_F(DisplayServiceTest, StoredFeaturesSpareTheCapabilityReadAfterARestart) {
    auto sim = plug("A", monitor(kDellCaps, allWatchedValues()));
    defaults.setData("caps.A", bytesOf(R"([{"code":16,"values":[]},{"code":96,"values":[15,17]}])"));
    refresh();
    EXPECT_TRUE(sim->stats().capabilityReads.empty());
    EXPECT_EQ(sim->stats().vcpReads, (std::map<int, int>{{0x10, 1}, {0x60, 1}}));
    EXPECT_EQ(onlyState().features, (std::vector<VCPFeature>{{16, {}}, {96, {15, 17}}}));
}

TEST_F(DisplayServiceTest, FullRefreshReadsTheCapabilityStringAgainAndRewritesTheEntry) {
    auto sim = plug("A", monitor("(vcp(10 12 60(0F 11)))", allWatchedValues()));
    defaults.setData("caps.A", bytesOf(R"([{"code":16,"values":[]}])"));
    refresh();
    EXPECT_TRUE(sim->stats().capabilityReads.empty()) << "the stored list serves a non-full refresh";

    refresh(true);
    EXPECT_FALSE(sim->stats().capabilityReads.empty());
    EXPECT_EQ(text(defaults.data("caps.A")),
              R"([{"code":16,"values":[]},{"code":18,"values":[]},{"code":96,"values":[15,17]}])");
    EXPECT_EQ(onlyState().features, (std::vector<VCPFeature>{{16, {}}, {18, {}}, {96, {15, 17}}}));
}

TEST_F(DisplayServiceTest, FullRefreshWithoutCapabilityStringUsesTheProbeAndLeavesTheEntryAlone) {
    const std::string old = R"([{"code":16,"values":[]},{"code":96,"values":[15,17]},{"code":220,"values":[]}])";
    defaults.setData("caps.A", bytesOf(old));
    // Same monitor id, but it no longer answers capability reads; it has brightness and volume.
    auto sim = plug("A", monitor(std::nullopt, {{0x10, {40, 100}}, {0x62, {9, 50}}}));
    refresh(true);

    EXPECT_FALSE(sim->stats().capabilityReads.empty()) << "the capability read was attempted";
    EXPECT_EQ(text(defaults.data("caps.A")), old);
    const auto state = onlyState();
    EXPECT_EQ(state.features, (std::vector<VCPFeature>{{16, {}}, {98, {}}}));
    EXPECT_EQ(state.values, (Values{{"16", 40}, {"98", 9}}));
    EXPECT_EQ(state.maxes, (Values{{"16", 100}, {"98", 50}}));
}

TEST_F(DisplayServiceTest, UnusableStoredEntriesAreReadAgainAndReplaced) {
    struct Case {
        const char* what;
        Defaults::Value stored;
    };
    const Case cases[] = {
        {"not JSON", bytesOf("vcp(10 12)")},
        {"an object, not an array", bytesOf(R"({"code":16,"values":[]})")},
        {"a feature without values", bytesOf(R"([{"code":16}])")},
        {"a value that is not an integer", bytesOf(R"([{"code":16,"values":[1.5]}])")},
        {"a feature that is not an object", bytesOf(R"([16])")},
        {"a text instead of data", std::string(R"([{"code":16,"values":[]}])")},
        {"an integer instead of data", std::int64_t{16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = std::string("id-") + c.what;
        const std::string key = "caps." + id;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, Bytes>) defaults.setData(key, v);
                if constexpr (std::is_same_v<T, std::string>) defaults.setString(key, v);
                if constexpr (std::is_same_v<T, std::int64_t>) defaults.setInteger(key, v);
            },
            c.stored);
        plugged.clear();
        auto sim = plug(id, monitor("(vcp(10 12))", allWatchedValues()));
        refresh();
        EXPECT_FALSE(sim->stats().capabilityReads.empty());
        EXPECT_EQ(text(defaults.data(key)), R"([{"code":16,"values":[]},{"code":18,"values":[]}])");
        EXPECT_EQ(onlyState().features, (std::vector<VCPFeature>{{16, {}}, {18, {}}}));
    }
}

TEST_F(DisplayServiceTest, DisplayAnsweringOnlyContrastGetsOneFeatureAndOneValue) {
    auto sim = plug("A", monitor(std::nullopt, {{0x12, {60, 100}}}));
    refresh();

    EXPECT_FALSE(defaults.contains("caps.A")) << "a probed list is kept in memory only";
    const auto state = onlyState();
    EXPECT_EQ(state.features, (std::vector<VCPFeature>{{18, {}}}));
    EXPECT_EQ(state.values, (Values{{"18", 60}}));
    EXPECT_EQ(state.maxes, (Values{{"18", 100}}));
    EXPECT_EQ(state.macInput, std::nullopt);
    // The probe tries 16, 18 and 98 once each (16 and 98 answer "unsupported" at once), then only
    // 18 is read for its value.
    EXPECT_EQ(sim->stats().vcpReads, (std::map<int, int>{{0x10, 1}, {0x12, 2}, {0x62, 1}}));

    // A later non-full refresh keeps the probed list without trying the capability string again.
    const auto capabilityReads = sim->stats().capabilityReads.size();
    refresh();
    EXPECT_EQ(sim->stats().capabilityReads.size(), capabilityReads);
    EXPECT_EQ(sim->stats().vcpReads, (std::map<int, int>{{0x10, 1}, {0x12, 3}, {0x62, 1}}));
}

TEST_F(DisplayServiceTest, InputSourceWithPortInHighByteIsMaskedAndRememberedOnce) {
    auto values = allWatchedValues();
    values[0x60] = {0x0F11, 0x12};
    auto sim = plug("A", monitor("(vcp(10 60(0F 11)))", values));
    refresh();

    auto state = onlyState();
    EXPECT_EQ(state.values.at("96"), 17);
    EXPECT_EQ(state.maxes.at("96"), 0x12);
    EXPECT_EQ(defaults.integer("macInput.A"), 17);
    EXPECT_EQ(state.macInput, 17);

    // The computer moves to another input: the memory stays as it was.
    plugged.clear();
    values[0x60] = {0x0F12, 0x12};
    plug("A", monitor("(vcp(10 60(0F 11)))", values));
    refresh();
    state = onlyState();
    EXPECT_EQ(state.values.at("96"), 18);
    EXPECT_EQ(defaults.integer("macInput.A"), 17);
    EXPECT_EQ(state.macInput, 17);
}

TEST_F(DisplayServiceTest, ExistingInputMemoryIsNeverOverwrittenAndNonIntegersAreNotReported) {
    auto sim = plug("A", monitor("(vcp(60(0F 11)))", allWatchedValues()));
    plug("B", monitor("(vcp(60(0F 11)))", allWatchedValues()));
    defaults.setInteger("macInput.A", 17);
    defaults.setString("macInput.B", "17");
    refresh();

    EXPECT_EQ(defaults.integer("macInput.A"), 17);
    EXPECT_EQ(defaults.string("macInput.B"), "17") << "any stored object counts as present";
    const auto all = states();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "A");
    EXPECT_EQ(all[0].values.at("96"), 15);
    EXPECT_EQ(all[0].macInput, 17);
    EXPECT_EQ(all[1].id, "B");
    EXPECT_EQ(all[1].macInput, std::nullopt);
}

TEST_F(DisplayServiceTest, StatesCauseNoTraffic) {
    auto sim = plug("A", monitor(kDellCaps, allWatchedValues()));
    refresh();
    const auto before = sim->stats();
    states();
    states();
    const auto after = sim->stats();
    EXPECT_EQ(after.writes, before.writes);
    EXPECT_EQ(after.reads, before.reads);
    EXPECT_EQ(walks, 1) << "states uses the list of the last refresh";
}

TEST_F(DisplayServiceTest, InputSourceMayBeSetEvenWhenNotListed) {
    auto sim = plug("A", monitor("(vcp(10 12))", allWatchedValues()));
    refresh();
    ASSERT_FALSE(onlyState().values.contains("96"));

    EXPECT_EQ(set("A", 96, 0x0F12), std::nullopt);
    EXPECT_EQ(sim->stats().vcpWrites, (std::vector<SimulatedMonitor::VcpWrite>{{0x60, 0x0F12}}));
    const auto state = onlyState();
    EXPECT_EQ(state.values.at("96"), 0x0F12) << "the written value is cached unmasked";
    EXPECT_FALSE(state.maxes.contains("96"));
}

TEST_F(DisplayServiceTest, InputSourceMayBeSetOnADisplayWithoutAnyFeature) {
    auto sim = plug("A", monitor(std::nullopt, {{0x60, {0x0F, 0x12}}}));
    refresh();
    ASSERT_TRUE(onlyState().features.empty());
    EXPECT_EQ(set("A", 96, 0x11), std::nullopt);
    EXPECT_EQ(sim->currentValue(0x60), 0x11);
}

TEST_F(DisplayServiceTest, RefusedWritesSendNothing) {
    auto sim = plug("A", monitor("(vcp(10 12 60(0F 11)))", allWatchedValues()));
    refresh();
    const auto before = sim->stats();
    const DisplayError unsupported{DisplayError::Kind::unsupported, ErrorText::kMonitorUnsupported};
    const DisplayError notFound{DisplayError::Kind::notFound, ErrorText::kMonitorNotFound};

    EXPECT_EQ(set("A", 98, 10), unsupported) << "watched but not listed";
    EXPECT_EQ(set("A", 0x87, 10), unsupported);
    EXPECT_EQ(set("A", 16 + 256, 10), unsupported) << "must not reach the monitor as code 16";
    EXPECT_EQ(set("A", 96 - 256, 10), unsupported) << "must not reach the monitor as code 96";
    EXPECT_EQ(set("a", 16, 10), notFound) << "ids compare exactly";
    EXPECT_EQ(set("B", 16, 10), notFound);

    const auto after = sim->stats();
    EXPECT_EQ(after.writes, before.writes);
    EXPECT_EQ(after.reads, before.reads);
    EXPECT_EQ(onlyState().values, (Values{{"16", 70}, {"18", 75}, {"96", 15}}));
}

// The monitor only ever receives 16 bits, so a wider value would be truncated (70000 arrives as
// 4464) while the cache claimed 70000. Continuous controls also stop at the maximum the monitor
// reported, unless it reported 0.
TEST_F(DisplayServiceTest, ValuesTheMonitorCannotTakeAreRefusedAndNeverSent) {
    auto values = allWatchedValues();
    values[0x12] = {75, 0};  // contrast whose maximum reads as 0
    auto sim = plug("A", monitor("(vcp(10 12 14(01 05 08 0B 0C)))", values));
    refresh();
    const DisplayError outOfRange{DisplayError::Kind::outOfRange, ErrorText::kMonitorValueOutOfRange};
    struct Case {
        int code;
        std::int64_t value;
        bool accepted;
        const char* why;
    };
    const Case cases[] = {
        {0x10, 101, false, "above the reported maximum 100"},
        {0x10, -1, false, "negative"},
        {0x10, 65536, false, "17 bits"},
        {0x10, 70000, false, "would reach the monitor as 4464"},
        {0x10, 100, true, "the maximum itself"},
        {0x10, 0, true, "zero"},
        {0x12, 500, true, "a maximum of 0 says nothing"},
        {0x12, 65536, false, "still 16 bits at most"},
        {0x60, 0xFFFF, true, "input source, no maximum known"},
        {0x60, 0x10000, false, "input source, 17 bits"},
        {0x14, 0x0D, true, "a listed-value control is not held to the maximum"},
    };
    for (const auto& c : cases) {
        const int writesBefore = static_cast<int>(sim->stats().vcpWrites.size());
        auto cachedValue = [&]() -> std::optional<std::int64_t> {
            const auto v = onlyState().values;
            const auto it = v.find(std::to_string(c.code));
            return it == v.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
        };
        const auto cachedBefore = cachedValue();
        const auto error = set("A", c.code, c.value);
        const auto cached = cachedValue();
        if (c.accepted) {
            EXPECT_EQ(error, std::nullopt) << c.why;
            EXPECT_EQ(cached, c.value) << c.why;
            EXPECT_EQ(sim->stats().vcpWrites.back(), (SimulatedMonitor::VcpWrite{c.code, static_cast<int>(c.value)}))
                << c.why;
        } else {
            EXPECT_EQ(error, outOfRange) << c.why;
            EXPECT_EQ(cached, cachedBefore) << c.why;
            EXPECT_EQ(static_cast<int>(sim->stats().vcpWrites.size()), writesBefore) << c.why;
        }
    }
}

TEST_F(DisplayServiceTest, SetShowsTheWrittenValueWithoutReadBackAndKeepsTheMaximum) {
    // At the fixed pace; while a monitor's write pause is being learned, writes are read back
    // (display_pace_test.cpp).
    service.setPace(DDCLink::Pace::fixed);
    auto sim = plug("A", monitor(kDellCaps, allWatchedValues()));
    refresh();
    const auto before = sim->stats();

    EXPECT_EQ(set("A", 16, 33), std::nullopt);
    const auto state = onlyState();
    EXPECT_EQ(state.values.at("16"), 33);
    EXPECT_EQ(state.maxes.at("16"), 100);
    const auto after = sim->stats();
    EXPECT_EQ(totalVcpReads(after), totalVcpReads(before)) << "no read-back";
    EXPECT_EQ(after.vcpWrites, (std::vector<SimulatedMonitor::VcpWrite>{{0x10, 33}}));
    EXPECT_EQ(sim->currentValue(0x10), 33);
}

TEST_F(DisplayServiceTest, FailedWriteReportsTheDDCErrorAndKeepsTheCache) {
    auto config = monitor(kDellCaps, allWatchedValues());
    plug("A", config);
    refresh();

    // The same monitor, now no longer acknowledging anything.
    plugged.clear();
    config.disconnected = true;
    auto dead = plug("A", config);
    refresh();
    sleeper.clear();
    const int writesBefore = dead->stats().writes;

    const auto error = set("A", 16, 10);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description, ErrorText::kMonitorNoReply);
    EXPECT_EQ(error->description, describe(DDCDisplay::VCPError::noReply));
    EXPECT_EQ(error->kind, DisplayError::Kind::noReply) << "not one of the service's own refusals";
    EXPECT_EQ(*error, DisplayError::fromVCP(DDCDisplay::VCPError::noReply));
    EXPECT_EQ(dead->stats().writes - writesBefore, 2) << "the DDC layer's two attempts, nothing more";
    EXPECT_EQ(sleeper.pauses(), (std::vector<std::uint32_t>{50000, 50000})) << "the service adds no pause";
    EXPECT_EQ(onlyState().values.at("16"), 70);
}

TEST(DisplayErrorTest, DescriptionsAreTheUserFacingTexts) {
    EXPECT_EQ(describe(DDCDisplay::VCPError::noReply), ErrorText::kMonitorNoReply);
    EXPECT_EQ(describe(DDCDisplay::VCPError::unsupported), ErrorText::kMonitorUnsupported);
    const auto e = DisplayError::fromVCP(DDCDisplay::VCPError::unsupported);
    EXPECT_EQ(e.description, ErrorText::kMonitorUnsupported);
    EXPECT_EQ(e.kind, DisplayError::Kind::refused);
    EXPECT_NE(e, DisplayError::unsupported()) << "a DDC error stays distinguishable from the service's own";
}

TEST_F(DisplayServiceTest, ReplugKeepsFeaturesFromMemoryAndEarlierValuesOfFailedReads) {
    // What the replugged monitor reports is the point here, not the kept contrast written back.
    defaults.setBool(DisplayService::keepSettingsKey("A"), false);
    auto first = plug("A", monitor("(vcp(10 12 60(0F 11)))", allWatchedValues()));
    refresh();
    EXPECT_EQ(set("A", 18, 80), std::nullopt);

    // Unplugged: the display leaves the list but its entries stay.
    plugged.clear();
    refresh();
    EXPECT_TRUE(states().empty());
    EXPECT_EQ(set("A", 16, 1), (DisplayError{DisplayError::Kind::notFound, ErrorText::kMonitorNotFound}));

    // Back again with the same id. The stored entry is gone, so only memory can supply the
    // features; brightness now fails to read and contrast changed meanwhile.
    defaults.remove("caps.A");
    auto values = allWatchedValues();
    values[0x12] = {55, 90};
    auto config = monitor("(vcp(10 62 8D))", values);
    config.unsupportedCodes = {0x10};
    auto second = plug("A", config);
    refresh();

    EXPECT_TRUE(second->stats().capabilityReads.empty());
    EXPECT_EQ(second->stats().vcpReads, (std::map<int, int>{{0x10, 1}, {0x12, 1}, {0x60, 1}}));
    const auto state = onlyState();
    EXPECT_EQ(state.features, (std::vector<VCPFeature>{{16, {}}, {18, {}}, {96, {15, 17}}}));
    EXPECT_EQ(state.values, (Values{{"16", 70}, {"18", 55}, {"96", 15}}));
    EXPECT_EQ(state.maxes, (Values{{"16", 100}, {"18", 90}, {"96", 0x12}}));
    EXPECT_FALSE(defaults.contains("caps.A")) << "features from memory are not written back";
}

TEST_F(DisplayServiceTest, CodesOutsideEightBitsFromAnAlteredEntryNeverReachTheMonitor) {
    defaults.setData("caps.A", bytesOf(R"([{"code":16,"values":[]},{"code":300,"values":[]},)"
                                       R"({"code":-160,"values":[]},{"code":352,"values":[]}])"));
    // 300 & 0xFF = 44, -160 & 0xFF = 96, 352 & 0xFF = 96: truncation would hit real codes.
    auto sim = plug("A", monitor(kDellCaps, allWatchedValues()));
    refresh();
    EXPECT_EQ(sim->stats().vcpReads, (std::map<int, int>{{0x10, 1}}));

    const auto before = sim->stats();
    const DisplayError unsupported{DisplayError::Kind::unsupported, ErrorText::kMonitorUnsupported};
    for (std::int64_t code : {300, -160, 352}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(set("A", code, 5), unsupported);
    }
    EXPECT_EQ(sim->stats().writes, before.writes);
    EXPECT_TRUE(sim->stats().vcpWrites.empty());
    EXPECT_EQ(onlyState().features.size(), 4u) << "the altered list is reported as it is stored";
}

TEST_F(DisplayServiceTest, RefreshReplacesTheListAndKeepsTheRegistryOrder) {
    plug("B", monitor("(vcp(10))", allWatchedValues()));
    plug("A", monitor("(vcp(12))", allWatchedValues()));
    refresh();
    auto all = states();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "B");
    EXPECT_EQ(all[1].id, "A");
    EXPECT_EQ(all[1].values, (Values{{"18", 75}}));

    std::swap(plugged[0], plugged[1]);
    refresh();
    all = states();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "A");
    EXPECT_EQ(all[1].id, "B");
}

TEST_F(DisplayServiceTest, SetWritesOnlyToTheNamedDisplay) {
    auto a = plug("A", monitor("(vcp(10))", allWatchedValues()));
    auto b = plug("B", monitor("(vcp(10))", allWatchedValues()));
    refresh();
    EXPECT_EQ(set("B", 16, 20), std::nullopt);
    EXPECT_TRUE(a->stats().vcpWrites.empty());
    EXPECT_EQ(b->stats().vcpWrites, (std::vector<SimulatedMonitor::VcpWrite>{{0x10, 20}}));
    const auto all = states();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].values.at("16"), 70);
    EXPECT_EQ(all[1].values.at("16"), 20);
}

// --- on a real queue thread ---

class DisplayServiceThreadTest : public ::testing::Test {
protected:
    std::vector<std::shared_ptr<DDCDisplay>> discover() {
        return {std::make_shared<DDCDisplay>(DisplayInfo{"A", "左のモニター", 1, 2, 3}, simA, sleeper),
                std::make_shared<DDCDisplay>(DisplayInfo{"B", "右のモニター", 1, 2, 4}, simB, sleeper)};
    }

    TempDir dir;
    Defaults defaults{dir / "defaults.json"};
    RecordingSleeper sleeper;
    std::shared_ptr<SimulatedMonitor> simA = std::make_shared<SimulatedMonitor>(monitor(kDellCaps, allWatchedValues()));
    std::shared_ptr<SimulatedMonitor> simB = std::make_shared<SimulatedMonitor>(monitor(std::nullopt, {}));
};

TEST_F(DisplayServiceThreadTest, DisplayNamesWaitForTheRefreshQueuedBeforeThem) {
    AsioQueue queue("ddc", AsioQueue::Mode::OwnThread);
    DisplayService service([this] { return discover(); }, defaults, queue);
    service.refresh(false);
    auto names = std::async(std::launch::async, [&] { return service.displayNames(); });
    EXPECT_EQ(names.get(), (std::vector<std::string>{"左のモニター", "右のモニター"}));
}

TEST_F(DisplayServiceThreadTest, DisplayNamesFromTheQueueItselfDoNotDeadlock) {
    AsioQueue queue("ddc", AsioQueue::Mode::OwnThread);
    DisplayService service([this] { return discover(); }, defaults, queue);
    std::promise<std::vector<std::string>> names;
    service.refresh(false, [&] { names.set_value(service.displayNames()); });
    auto future = names.get_future();
    // Bounded so a regression fails instead of hanging the whole run.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<std::string>{"左のモニター", "右のモニター"}));
}

TEST_F(DisplayServiceThreadTest, OwnQueueRunsCompletionsOffTheCallingThread) {
    DisplayService service([this] { return discover(); }, defaults);
    std::promise<std::pair<bool, std::thread::id>> refreshed;
    service.refresh(true, [&] { refreshed.set_value({service.queue().isCurrent(), std::this_thread::get_id()}); });
    const auto [onQueue, thread] = refreshed.get_future().get();
    EXPECT_TRUE(onQueue);
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_FALSE(service.queue().isCurrent());

    std::promise<std::optional<DisplayError>> written;
    service.set("A", 16, 42, [&](std::optional<DisplayError> e) { written.set_value(e); });
    EXPECT_EQ(written.get_future().get(), std::nullopt);

    std::promise<std::vector<DisplayState>> reported;
    service.states([&](std::vector<DisplayState> s) { reported.set_value(std::move(s)); });
    const auto all = reported.get_future().get();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].values.at("16"), 42);
    EXPECT_TRUE(all[1].features.empty()) << "B answers nothing at all";
    EXPECT_TRUE(all[1].values.empty());
}

}  // namespace
}  // namespace kestrovane
