// The display service's part in pacing: what is learned per monitor id survives discoveries and
// restarts (the settings file), the fixed pace can be asked for, and a monitor that stops
// answering is marked in the state instead of being asked again and again.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ddc/ddc_display.h"
#include "display/display_service.h"
#include "platform/defaults.h"
#include "protocol/error_texts.h"
#include "sim/simulated_monitor.h"
#include "support/fakes.h"
#include "support/stepped_time.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using test::ManualQueue;
using test::SteppedTime;
using test::TempDir;

const std::string kId = "10ac-a0c3-00000001";

SimMonitorConfig monitor() {
    SimMonitorConfig config;
    config.name = "sim";
    config.capabilities = "(prot(monitor)vcp(10 12 60(0F 11)))";
    config.values = {{0x10, {50, 100}}, {0x12, {75, 100}}, {0x60, {0x0F, 0x12}}};
    return config;
}

class PacedService : public ::testing::Test {
protected:
    void plug(SimMonitorConfig config) { sim = std::make_shared<SimulatedMonitor>(std::move(config), time); }

    std::unique_ptr<DisplayService> makeService() {
        return std::make_unique<DisplayService>(
            [this]() -> std::vector<std::shared_ptr<DDCDisplay>> {
                return {std::make_shared<DDCDisplay>(DisplayInfo{kId, "Sim", 0x10AC, 0xA0C3, 1}, sim, time)};
            },
            defaults, queue);
    }

    void refresh(DisplayService& service) {
        bool done = false;
        service.refresh(false, [&] { done = true; });
        queue.drain();
        ASSERT_TRUE(done);
    }

    std::optional<DisplayError> set(DisplayService& service, std::int64_t code, std::int64_t value) {
        std::optional<std::optional<DisplayError>> got;
        service.set(kId, code, value, [&](std::optional<DisplayError> e) { got = std::move(e); });
        queue.drain();
        EXPECT_TRUE(got.has_value());
        return got.value_or(std::nullopt);
    }

    DisplayState state(DisplayService& service) {
        std::vector<DisplayState> got;
        service.states([&](std::vector<DisplayState> s) { got = std::move(s); });
        queue.drain();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? DisplayState{} : got.front();
    }

    DisplayService::LinkDetails details(DisplayService& service) {
        std::vector<DisplayService::LinkDetails> got;
        service.linkDetails([&](std::vector<DisplayService::LinkDetails> d) { got = std::move(d); });
        queue.drain();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? DisplayService::LinkDetails{} : got.front();
    }

    TempDir dir;
    Defaults defaults{dir / "defaults.json"};
    ManualQueue queue;
    SteppedTime time;
    std::shared_ptr<SimulatedMonitor> sim;
};

TEST_F(PacedService, WhatIsLearnedIsKeptPerMonitorAcrossRefreshesAndRestarts) {
    plug(monitor());
    auto service = makeService();
    refresh(*service);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(set(*service, 0x10, i), std::nullopt);
    refresh(*service);  // new DDCDisplay objects; the link stays
    const auto learned = details(*service);
    EXPECT_EQ(learned.pace, DDCLink::Pace::learned);
    EXPECT_LT(learned.writePauseMicros, 50'000u);
    EXPECT_LT(learned.replyWaitMicros, 50'000u);
    EXPECT_EQ(learned.checksums, ChecksumStyle::standard);
    EXPECT_TRUE(learned.answering);
    EXPECT_GT(learned.transactions, 40u);
    ASSERT_TRUE(defaults.data(DisplayService::paceKey(kId)).has_value());

    // A new process: the first transaction already uses what was learned.
    service.reset();
    auto again = makeService();
    refresh(*again);
    const auto restored = details(*again);
    EXPECT_EQ(restored.writePauseMicros, learned.writePauseMicros);
    EXPECT_LE(restored.replyWaitMicros, learned.replyWaitMicros);
}

TEST_F(PacedService, TheFixedPaceFromTheSettingsOrTheOptionIsExactlyNominal) {
    for (bool fromSettings : {true, false}) {
        plug(monitor());
        if (fromSettings) {
            defaults.setString(DisplayService::kPaceSettingKey, "fixed");
        } else {
            defaults.remove(DisplayService::kPaceSettingKey);
        }
        auto service = makeService();
        if (!fromSettings) service->setPace(DDCLink::Pace::fixed);
        refresh(*service);
        time.clear();
        for (int i = 0; i < 40; ++i) ASSERT_EQ(set(*service, 0x10, i), std::nullopt);
        refresh(*service);
        const auto pauses = time.pauses();
        EXPECT_EQ(pauses.size(), 40u + 3u) << fromSettings;  // a pause per write and per value read
        EXPECT_TRUE(std::all_of(pauses.begin(), pauses.end(), [](std::uint32_t p) { return p == 50'000u; }))
            << fromSettings;
        EXPECT_EQ(details(*service).pace, DDCLink::Pace::fixed);
    }
}

TEST_F(PacedService, AMonitorThatStopsAnsweringIsMarkedAndReadAgainOnlyAtTheNextRefresh) {
    SimMonitorConfig config = monitor();
    // The first refresh (capability string in two pieces, three values) and one write.
    config.noReplyAfter = 6;
    plug(config);
    auto service = makeService();
    refresh(*service);
    EXPECT_FALSE(state(*service).status.has_value());
    ASSERT_EQ(set(*service, 0x10, 20), std::nullopt);

    EXPECT_EQ(set(*service, 0x10, 21)->kind, DisplayError::Kind::noReply);
    EXPECT_EQ(set(*service, 0x10, 22)->kind, DisplayError::Kind::noReply);
    const DisplayState marked = state(*service);
    EXPECT_EQ(marked.status, "noReply");
    EXPECT_EQ(marked.reason, ErrorText::kMonitorStoppedAnswering);
    EXPECT_EQ(marked.values.at("16"), 20);  // what was known stays

    // A write is still tried (two attempts): someone asked for it, and it may find the monitor back.
    const int writesBefore = sim->stats().writes;
    EXPECT_EQ(set(*service, 0x10, 23)->kind, DisplayError::Kind::noReply);
    EXPECT_EQ(sim->stats().writes, writesBefore + 2);
    EXPECT_EQ(state(*service).status, "noReply");

    // A refresh (as after a hot-plug or a wake) asks again; two silent reads end it early.
    refresh(*service);
    EXPECT_EQ(sim->stats().writes, writesBefore + 2 + 2 * 4);
    EXPECT_EQ(state(*service).status, "noReply");
    EXPECT_FALSE(details(*service).answering);
}

TEST_F(PacedService, AWriteTheMonitorIgnoresIsRefusedAndTheMonitorsValueShown) {
    SimMonitorConfig config = monitor();
    config.ignoredWriteCodes = {0x12};
    plug(config);
    auto service = makeService();
    refresh(*service);
    const auto refused = set(*service, 0x12, 30);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind, DisplayError::Kind::notTaken);
    EXPECT_EQ(refused->description, ErrorText::kMonitorKeptItsValue);
    EXPECT_EQ(state(*service).values.at("18"), 75);
    EXPECT_EQ(details(*service).ignoredWrites, std::vector<int>{0x12});
    // Every later write to it says so too, and none is kept to be written back at the next wake.
    EXPECT_EQ(set(*service, 0x12, 31)->kind, DisplayError::Kind::notTaken);
    EXPECT_EQ(state(*service).values.at("18"), 75);
    std::map<std::int64_t, std::int64_t> kept;
    service->kept(kId, [&](std::map<std::int64_t, std::int64_t> k) { kept = std::move(k); });
    queue.drain();
    EXPECT_FALSE(kept.contains(0x12));
    // Other codes of the monitor take writes as before.
    ASSERT_EQ(set(*service, 0x10, 30), std::nullopt);
    EXPECT_EQ(state(*service).values.at("16"), 30);
}

TEST_F(PacedService, AFixedPaceWriteIsNotReadBackSoAnIgnoredOneGoesUnseen) {
    SimMonitorConfig config = monitor();
    config.ignoredWriteCodes = {0x12};
    plug(config);
    auto service = makeService();
    service->setPace(DDCLink::Pace::fixed);
    refresh(*service);
    const int readsBefore = sim->stats().reads;
    EXPECT_EQ(set(*service, 0x12, 30), std::nullopt);
    EXPECT_EQ(sim->stats().reads, readsBefore);
    EXPECT_EQ(state(*service).values.at("18"), 30);
}

}  // namespace
}  // namespace kestrovane
