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

// The cable to the monitor: whatever monitor is plugged in answers at once, also to displays
// discovered before, as when a monitor goes silent or comes back between two refreshes.
class Cable final : public I2CTransport {
public:
    std::shared_ptr<SimulatedMonitor> monitor;

    int write(std::uint32_t chip, std::uint32_t dataAddress, const std::uint8_t* bytes, std::uint32_t length) override {
        return monitor->write(chip, dataAddress, bytes, length);
    }
    int read(std::uint32_t chip, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length) override {
        return monitor->read(chip, offset, buffer, length);
    }
};

class PacedService : public ::testing::Test {
protected:
    void plug(SimMonitorConfig config) {
        sim = std::make_shared<SimulatedMonitor>(std::move(config), time);
        cable->monitor = sim;
    }

    std::unique_ptr<DisplayService> makeService() {
        return std::make_unique<DisplayService>(
            [this]() -> std::vector<std::shared_ptr<DDCDisplay>> {
                return {std::make_shared<DDCDisplay>(DisplayInfo{kId, "Sim", 0x10AC, 0xA0C3, 1}, cable, time)};
            },
            defaults, queue);
    }

    void refresh(DisplayService& service, bool full = false) {
        bool done = false;
        service.refresh(full, [&] { done = true; });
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
    std::shared_ptr<Cable> cable = std::make_shared<Cable>();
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

    // A refresh (as after a hot-plug or a wake) asks again; one silent read ends it early.
    refresh(*service);
    EXPECT_EQ(sim->stats().writes, writesBefore + 2 + 4);
    EXPECT_EQ(state(*service).status, "noReply");
    EXPECT_FALSE(details(*service).answering);
}

TEST_F(PacedService, ASilentMonitorKeepsItsControlsAndItsMarkThroughRefreshesUntilItAnswers) {
    // Transfers a silent monitor's refresh costs: a read's four attempts, and before it, in a full
    // refresh, the capability read's six.
    constexpr int kRead = 4;
    constexpr int kCapabilities = 6;
    struct Case {
        const char* what;
        std::string capabilities;
        bool full;
        bool restart;  // a new process: the features come from the settings file alone
        std::int64_t code;
        int asked;
    };
    const Case cases[] = {
        {"a light refresh, brightness only", "(vcp(10))", false, false, 0x10, kRead},
        {"a light refresh, three values", "(vcp(10 12 60(0F 11)))", false, false, 0x10, kRead},
        {"a light refresh, nothing watched", "(vcp(16))", false, false, 0x16, kRead},
        {"a full refresh", "(vcp(10 12 60(0F 11)))", true, false, 0x10, kCapabilities + kRead},
        {"a full refresh after a restart", "(vcp(10 12 60(0F 11)))", true, true, 0x10, kCapabilities + kRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        defaults.remove(DisplayService::capsKey(kId));
        defaults.remove(DisplayService::paceKey(kId));
        SimMonitorConfig config = monitor();
        config.capabilities = c.capabilities;
        config.values[0x16] = {30, 100};
        plug(config);
        auto service = makeService();
        refresh(*service);
        const DisplayState before = state(*service);
        ASSERT_FALSE(before.features.empty());
        const auto stored = defaults.data(DisplayService::capsKey(kId));
        ASSERT_TRUE(stored.has_value());

        SimMonitorConfig silent = config;
        silent.noReplyAfter = 0;
        plug(silent);
        if (c.restart) {
            service.reset();
            service = makeService();
        } else {
            // One failed write is not yet the mark: its reply already says the monitor did not answer.
            EXPECT_EQ(set(*service, c.code, 40)->kind, DisplayError::Kind::noReply);
            EXPECT_FALSE(state(*service).status.has_value());
            EXPECT_EQ(set(*service, c.code, 41)->kind, DisplayError::Kind::noReply);
            EXPECT_EQ(state(*service).status, "noReply");
        }

        const int sentBefore = sim->stats().writes;
        refresh(*service, c.full);
        EXPECT_EQ(sim->stats().writes - sentBefore, c.asked) << "asked again, once";
        const DisplayState marked = state(*service);
        EXPECT_EQ(marked.status, "noReply");
        EXPECT_EQ(marked.reason, ErrorText::kMonitorStoppedAnswering);
        EXPECT_EQ(marked.features, before.features);
        if (c.restart) {
            EXPECT_TRUE(marked.values.empty()) << "nothing was ever read in this process";
        } else {
            EXPECT_EQ(marked.values, before.values);
            EXPECT_EQ(marked.maxes, before.maxes);
        }
        EXPECT_EQ(defaults.data(DisplayService::capsKey(kId)), stored);
        // Its controls still try a write.
        const int writesBefore = static_cast<int>(sim->stats().vcpWrites.size());
        EXPECT_EQ(set(*service, c.code, 42)->kind, DisplayError::Kind::noReply);
        EXPECT_EQ(sim->stats().writes - sentBefore, c.asked + 2);
        EXPECT_EQ(static_cast<int>(sim->stats().vcpWrites.size()), writesBefore);

        // It answers again (plugged back in, or awake): the next refresh clears the mark.
        SimMonitorConfig back = config;
        back.values[0x10] = {65, 100};
        plug(back);
        refresh(*service);
        const DisplayState answering = state(*service);
        EXPECT_FALSE(answering.status.has_value());
        EXPECT_FALSE(answering.reason.has_value());
        ASSERT_EQ(answering.features, before.features);
        if (answering.features.front().code == 0x10) {
            EXPECT_EQ(answering.values.at("16"), 65);
        }
    }
}

TEST_F(PacedService, AMonitorSilentFromTheStartIsAskedAtEveryRefreshAndListedOnceItAnswers) {
    SimMonitorConfig silent = monitor();
    silent.noReplyAfter = 0;
    plug(silent);
    auto service = makeService();
    refresh(*service);
    EXPECT_TRUE(state(*service).features.empty());
    EXPECT_EQ(state(*service).status, "noReply");

    // Nothing learned from the silence: the capability string is asked for again, then one probe.
    const int sentBefore = sim->stats().writes;
    refresh(*service);
    EXPECT_EQ(sim->stats().writes - sentBefore, 6 + 4);
    EXPECT_EQ(state(*service).status, "noReply");

    plug(monitor());
    refresh(*service);
    const DisplayState found = state(*service);
    EXPECT_FALSE(found.status.has_value());
    EXPECT_EQ(found.features, (std::vector<VCPFeature>{{16, {}}, {18, {}}, {96, {15, 17}}}));
    EXPECT_EQ(found.values, (DisplayService::Values{{"16", 50}, {"18", 75}, {"96", 15}}));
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
