// Writes to several monitors at once (scenes, all monitors), the values kept per monitor and
// written back when it appears, and the quiet while the displays sleep. Writes are counted where
// the monitor sees them: the simulated monitor's own log of VCP writes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/display_service.h"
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
using Write = SimulatedMonitor::VcpWrite;
using Result = DisplayService::BatchResult;

// Brightness, contrast, colour preset (listed), input (listed), speaker volume, sharpness.
SimMonitorConfig monitor(int brightness, int brightnessMax = 100, int contrast = 50) {
    SimMonitorConfig config;
    config.name = "sim";
    config.capabilities = "(prot(monitor)vcp(10 12 14(05 06 08) 60(0F 11) 62 87))";
    config.values = {{0x10, {brightness, brightnessMax}},
                     {0x12, {contrast, 100}},
                     {0x14, {6, 12}},
                     {0x60, {0x0F, 0x11}},
                     {0x62, {30, 100}},
                     {0x87, {50, 100}}};
    return config;
}

class DisplayKeepTest : public ::testing::Test {
protected:
    struct Plug {
        std::string id;
        std::shared_ptr<I2CTransport> bus;
    };
    // A monitor whose cable can be pulled between two requests.
    struct PulledCable final : I2CTransport {
        explicit PulledCable(std::shared_ptr<SimulatedMonitor> monitor) : sim(std::move(monitor)) {}
        int write(std::uint32_t chip, std::uint32_t dataAddress, const std::uint8_t* bytes,
                  std::uint32_t length) override {
            return pulled ? -1 : sim->write(chip, dataAddress, bytes, length);
        }
        int read(std::uint32_t chip, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length) override {
            return pulled ? -1 : sim->read(chip, offset, buffer, length);
        }
        std::shared_ptr<SimulatedMonitor> sim;
        bool pulled = false;
    };

    std::vector<std::shared_ptr<DDCDisplay>> discover() {
        std::vector<std::shared_ptr<DDCDisplay>> result;
        for (const auto& p : plugged)
            result.push_back(
                std::make_shared<DDCDisplay>(DisplayInfo{p.id, "Monitor " + p.id, 0, 0, 0}, p.bus, sleeper));
        return result;
    }

    std::shared_ptr<SimulatedMonitor> plug(const std::string& id, SimMonitorConfig config) {
        auto sim = std::make_shared<SimulatedMonitor>(std::move(config));
        plugged.push_back({id, sim});
        return sim;
    }
    void unplug(const std::string& id) {
        std::erase_if(plugged, [&](const Plug& p) { return p.id == id; });
    }

    // A fresh service over the same settings file and monitors: the helper started again.
    void restart() {
        service.reset();
        defaults = std::make_unique<Defaults>(dir / "defaults.json");
        service = std::make_unique<DisplayService>([this] { return discover(); }, *defaults, queue);
    }

    void refresh() {
        bool done = false;
        service->refresh(false, [&] { done = true; });
        queue.drain();
        ASSERT_TRUE(done);
    }
    std::optional<DisplayError> set(const std::string& id, std::int64_t code, std::int64_t value) {
        std::optional<std::optional<DisplayError>> got;
        service->set(id, code, value, [&](std::optional<DisplayError> e) { got = std::move(e); });
        queue.drain();
        EXPECT_TRUE(got.has_value());
        return got.value_or(std::nullopt);
    }
    std::optional<Result> apply(DisplayService::Targets targets,
                                DisplayService::Origin origin = DisplayService::Origin::request) {
        std::optional<Result> got;
        service->apply(std::move(targets), origin, [&](Result r) {
            EXPECT_TRUE(queue.isCurrent());
            got = std::move(r);
        });
        EXPECT_FALSE(got.has_value()) << "apply must only queue its work";
        queue.drain();
        return got;
    }
    Result setAll(std::int64_t code, std::int64_t percent) {
        std::optional<Result> got;
        service->setAll(code, percent, [&](Result r) { got = std::move(r); });
        queue.drain();
        EXPECT_TRUE(got.has_value());
        return got.value_or(Result{});
    }
    std::vector<DisplayService::LinkDetails> details() {
        std::vector<DisplayService::LinkDetails> got;
        service->linkDetails([&](auto d) { got = std::move(d); });
        queue.drain();
        return got;
    }
    std::map<std::int64_t, std::int64_t> kept(const std::string& id) {
        std::map<std::int64_t, std::int64_t> got;
        service->kept(id, [&](auto k) { got = std::move(k); });
        queue.drain();
        return got;
    }
    static std::vector<Write> writes(const std::shared_ptr<SimulatedMonitor>& sim) { return sim->stats().vcpWrites; }

    TempDir dir;
    std::unique_ptr<Defaults> defaults = std::make_unique<Defaults>(dir / "defaults.json");
    RecordingSleeper sleeper;
    ManualQueue queue;
    std::vector<Plug> plugged;
    std::unique_ptr<DisplayService> service =
        std::make_unique<DisplayService>([this] { return discover(); }, *defaults, queue);
};

TEST_F(DisplayKeepTest, ApplyWritesOnlyWhatDiffersEachControlOnceInputLastAndNamesMonitorsNotConnected) {
    auto a = plug("a", monitor(70));
    auto b = plug("b", monitor(40));
    refresh();

    const auto result = apply({
        // Brightness as it is; input listed first by code order, written last; sharpness over the
        // maximum and mute not listed are left out.
        {"a", {{0x10, 70}, {0x12, 30}, {0x14, 5}, {0x60, 0x11}, {0x87, 500}, {0x8D, 1}}},
        {"b", {{0x10, 20}}},
        {"gone", {{0x10, 1}}},
        {"also-gone", {{0x10, 1}}},
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->error.has_value());
    EXPECT_EQ(writes(a), (std::vector<Write>{{0x12, 30}, {0x14, 5}, {0x60, 0x11}}));
    EXPECT_EQ(writes(b), (std::vector<Write>{{0x10, 20}}));
    EXPECT_EQ(result->skipped, (std::vector<std::string>{"also-gone", "gone"}));
    EXPECT_TRUE(result->failed.empty());
    EXPECT_EQ(result->writes, 4);

    // The same scene again finds every value already so, and writes nothing.
    const auto again = apply({{"a", {{0x10, 70}, {0x12, 30}, {0x14, 5}, {0x60, 0x11}}}, {"b", {{0x10, 20}}}});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->writes, 0);
    EXPECT_EQ(writes(a).size(), 3u);
    EXPECT_EQ(writes(b).size(), 1u);

    // What the monitors were told is what they hold.
    EXPECT_EQ(a->currentValue(0x12), 30);
    EXPECT_EQ(a->currentValue(0x60), 0x11);
    EXPECT_EQ(b->currentValue(0x10), 20);
}

TEST_F(DisplayKeepTest, AMonitorThatStopsAnsweringIsReportedAndTheOthersStillChange) {
    auto a = plug("a", monitor(70));
    auto cable = std::make_shared<PulledCable>(std::make_shared<SimulatedMonitor>(monitor(70)));
    plugged.push_back({"quiet", cable});
    refresh();
    cable->pulled = true;

    const auto result = apply({{"a", {{0x10, 20}}}, {"quiet", {{0x10, 10}, {0x12, 10}}}});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(a->currentValue(0x10), 20);
    ASSERT_EQ(result->failed.size(), 1u);
    EXPECT_EQ(result->failed[0].first, "quiet");
    EXPECT_EQ(result->failed[0].second.kind, DisplayError::Kind::noReply);
    EXPECT_EQ(result->writes, 2) << "after no reply, the monitor's other writes are not tried";

    // The cache still shows what the monitor last reported, so the write is tried again next time.
    cable->pulled = false;
    const auto retry = apply({{"quiet", {{0x10, 10}}}});
    ASSERT_TRUE(retry.has_value());
    EXPECT_TRUE(retry->failed.empty());
    EXPECT_EQ(retry->writes, 1);
}

TEST_F(DisplayKeepTest, AllMonitorsGetTheSameShareOfTheirOwnMaximum) {
    auto wide = plug("wide", monitor(10, 100));
    auto narrow = plug("narrow", monitor(10, 50));
    SimMonitorConfig noBrightness;
    noBrightness.capabilities = "(vcp(12))";
    noBrightness.values = {{0x12, {50, 100}}};
    auto other = plug("other", noBrightness);
    refresh();

    Result r = setAll(0x10, 50);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.writes, 2);
    EXPECT_EQ(wide->currentValue(0x10), 50);
    EXPECT_EQ(narrow->currentValue(0x10), 25);
    EXPECT_TRUE(writes(other).empty()) << "a monitor without the control is left alone";

    r = setAll(0x10, 33);  // 16.5 of 50 rounds up
    EXPECT_EQ(wide->currentValue(0x10), 33);
    EXPECT_EQ(narrow->currentValue(0x10), 17);

    // The same again: the caches show it, nothing is written.
    r = setAll(0x10, 33);
    EXPECT_EQ(r.writes, 0);
    EXPECT_EQ(writes(wide).size(), 2u);

    for (std::int64_t bad : {-1, 101}) {
        r = setAll(0x10, bad);
        ASSERT_TRUE(r.error.has_value()) << bad;
        EXPECT_EQ(r.error->kind, DisplayError::Kind::outOfRange);
    }
    // The input source is never "all monitors", and a control nobody has is refused.
    EXPECT_EQ(setAll(0x60, 50).error->kind, DisplayError::Kind::unsupported);
    EXPECT_EQ(setAll(0xDC, 50).error->kind, DisplayError::Kind::unsupported);
    EXPECT_EQ(writes(wide).size(), 2u);
}

TEST_F(DisplayKeepTest, SetNeverRewritesWhatTheCacheShowsButAlwaysSwitchesTheInputAndCountsWrites) {
    auto a = plug("a", monitor(70));
    refresh();
    EXPECT_FALSE(set("a", 0x10, 70).has_value());  // as read
    EXPECT_FALSE(set("a", 0x10, 60).has_value());
    EXPECT_FALSE(set("a", 0x10, 60).has_value());
    EXPECT_FALSE(set("a", 0x60, 0x0F).has_value());  // the cache says 0x0F; another computer may have switched
    EXPECT_EQ(writes(a), (std::vector<Write>{{0x10, 60}, {0x60, 0x0F}}));
    const auto d = details();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].writes, 2u);
    EXPECT_TRUE(d[0].keepSettings);
}

TEST_F(DisplayKeepTest, KeptValuesComeBackAtStartWhereTheMonitorLostThem) {
    auto sim = plug("a", monitor(70, 100, 50));
    refresh();
    EXPECT_TRUE(writes(sim).empty()) << "nothing kept yet, nothing to write back";
    ASSERT_FALSE(set("a", 0x10, 80).has_value());
    ASSERT_FALSE(set("a", 0x12, 40).has_value());
    ASSERT_FALSE(set("a", 0x14, 5).has_value());     // listed: not kept
    ASSERT_FALSE(set("a", 0x60, 0x11).has_value());  // input: never kept
    EXPECT_EQ(kept("a"), (std::map<std::int64_t, std::int64_t>{{0x10, 80}, {0x12, 40}}));

    // While the helper was off the monitor reset its brightness and someone set the contrast back
    // to what the helper had set; the sharpness was changed at the monitor but never through the helper.
    plugged.clear();
    auto reset = plug("a", monitor(30, 100, 40));
    restart();
    refresh();
    EXPECT_EQ(writes(reset), (std::vector<Write>{{0x10, 80}})) << "only what differs, once";
    EXPECT_EQ(reset->currentValue(0x10), 80);

    // Another refresh with the monitor still there writes nothing.
    refresh();
    EXPECT_EQ(writes(reset).size(), 1u);
}

TEST_F(DisplayKeepTest, AHotPlugGetsTheKeptValuesBackAndTheSwitchTurnsThatOff) {
    auto sim = plug("a", monitor(70));
    plug("b", monitor(70));
    refresh();
    ASSERT_FALSE(set("a", 0x10, 55).has_value());
    ASSERT_FALSE(set("b", 0x10, 45).has_value());

    // Both come back from a power cycle with their factory brightness; "b" has its switch off.
    std::optional<DisplayError> switched = DisplayError::unsupported();
    service->setKeepSettings("b", false, [&](std::optional<DisplayError> e) { switched = e; });
    queue.drain();
    EXPECT_FALSE(switched.has_value());
    plugged.clear();
    refresh();  // both gone
    auto a = plug("a", monitor(70));
    auto b = plug("b", monitor(70));
    refresh();
    EXPECT_EQ(writes(a), (std::vector<Write>{{0x10, 55}}));
    EXPECT_TRUE(writes(b).empty());
    const auto d = details();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_FALSE(d[1].keepSettings);

    // The switch is stored: it holds after a restart too.
    restart();
    refresh();
    EXPECT_TRUE(writes(b).empty());
    service->setKeepSettings("nobody", true, [&](std::optional<DisplayError> e) { switched = e; });
    queue.drain();
    ASSERT_TRUE(switched.has_value());
    EXPECT_EQ(switched->description, ErrorText::kMonitorNotFound);
}

TEST_F(DisplayKeepTest, WhileTheDisplaysSleepTheHelpersOwnWorkWaitsAndRequestsStillRun) {
    auto sim = plug("a", monitor(70));
    refresh();
    ASSERT_FALSE(set("a", 0x10, 60).has_value());
    const auto before = sim->stats();

    service->setAsleep(true);
    // A schedule's scene: held, no DDC/CI at all.
    bool scheduleDone = false;
    service->apply({{"a", {{0x10, 20}}}}, DisplayService::Origin::own, [&](Result) { scheduleDone = true; });
    queue.drain();
    EXPECT_FALSE(scheduleDone);
    EXPECT_EQ(sim->stats().vcpWrites.size(), before.vcpWrites.size());

    // The helper's own refresh (a screen changed as the displays went dark) waits for the wake.
    const auto quiet = sim->stats();
    service->refreshOwn(false);
    queue.drain();
    EXPECT_EQ(sim->stats().vcpReads, quiet.vcpReads);
    EXPECT_EQ(sim->stats().writes, quiet.writes) << "not one DDC/CI request";

    // A refresh while asleep (someone asked for one) reads, but writes nothing back.
    plugged.clear();
    auto reset = plug("a", monitor(100));
    refresh();
    EXPECT_TRUE(writes(reset).empty());

    // A phone's own request is carried out at once.
    const auto asked = apply({{"a", {{0x12, 45}}}});
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(writes(reset), (std::vector<Write>{{0x12, 45}}));

    // The wake lets the waiting scene run, and the next refresh writes back the kept values.
    service->setAsleep(false);
    queue.drain();
    EXPECT_TRUE(scheduleDone);
    EXPECT_EQ(reset->currentValue(0x10), 20) << "the schedule's scene ran after the wake";
    refresh();
    EXPECT_EQ(reset->currentValue(0x10), 20) << "what the scene set is what is kept now";
    EXPECT_EQ(writes(reset).size(), 2u) << "the refresh found nothing to restore";

    // A wake also restores monitors that never left the list.
    service->setAsleep(true);
    service->setAsleep(false);
    queue.drain();
    plugged.clear();
    auto again = plug("a", monitor(100));
    refresh();
    EXPECT_EQ(writes(again), (std::vector<Write>{{0x10, 20}, {0x12, 45}}));

    // So does a wake whose going to sleep was never heard of.
    service->setAsleep(false);
    queue.drain();
    plugged.clear();
    auto third = plug("a", monitor(100));
    refresh();
    EXPECT_EQ(writes(third), (std::vector<Write>{{0x10, 20}, {0x12, 45}}));
    refresh();
    EXPECT_EQ(writes(third).size(), 2u) << "once per wake";
}

TEST_F(DisplayKeepTest, KeptValuesSurviveADamagedEntry) {
    ASSERT_TRUE(defaults->setData(DisplayService::keptKey("a"), toBytes("not json")));
    auto sim = plug("a", monitor(70));
    restart();
    refresh();
    EXPECT_TRUE(writes(sim).empty());
    ASSERT_FALSE(set("a", 0x10, 65).has_value());
    const auto stored = defaults->data(DisplayService::keptKey("a"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(std::string(stored->begin(), stored->end()), R"({"16":65})");
}

}  // namespace
}  // namespace kestrovane
