// Learning each monitor's pace against simulated monitors that garble, drop or ignore what comes
// too soon. Time is a stepped clock: the monitor sees exactly the pauses the display slept, and
// nothing really waits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ddc/ddc_display.h"
#include "ddc/ddc_link.h"
#include "sim/simulated_monitor.h"
#include "support/stepped_time.h"

namespace kestrovane {
namespace {

using test::SteppedTime;

SimMonitorConfig paced(int minPauseMs) {
    SimMonitorConfig config;
    config.name = "paced";
    config.values = {{0x10, {50, 100}}, {0x12, {75, 100}}, {0x60, {0x0F, 0x12}}};
    config.minPauseMs = minPauseMs;
    return config;
}

struct Paced : ::testing::Test {
    SteppedTime time;
    std::shared_ptr<SimulatedMonitor> sim;
    std::unique_ptr<DDCDisplay> display;

    DDCLink& make(SimMonitorConfig config, DDCLink::Pace pace = DDCLink::Pace::learned) {
        sim = std::make_shared<SimulatedMonitor>(std::move(config), time);
        display = std::make_unique<DDCDisplay>(DisplayInfo{"p", "P", 0, 0, 0}, sim, time);
        display->useLink(std::make_shared<DDCLink>(pace));
        return display->link();
    }

    // Reads code 16 n times; every value that comes back must be the monitor's own.
    int readsRight(int n) {
        int ok = 0;
        for (int i = 0; i < n; ++i) {
            const auto r = display->get(0x10);
            if (!r.ok()) continue;
            EXPECT_EQ(r.reading.cur, *sim->currentValue(0x10)) << "read " << i;
            ++ok;
        }
        return ok;
    }

    // Writes n values to code 16 as a drag does; after each the monitor must hold what was written.
    void dragRight(int n) {
        for (int i = 0; i < n; ++i) {
            const int value = (i * 37) % 101;
            ASSERT_EQ(display->set(0x10, value, true), std::nullopt) << "write " << i;
            EXPECT_EQ(sim->currentValue(0x10), value) << "write " << i;
        }
    }
};

TEST_F(Paced, AFastMonitorIsLearnedDownToItsOwnPauseWithoutAWrongValue) {
    DDCLink& link = make(paced(10));
    EXPECT_EQ(readsRight(300), 300);
    EXPECT_GE(link.replyWait(), 10'000u);
    EXPECT_LE(link.replyWait(), 15'000u);
    // It got there by trying shorter pauses and being told off by garbled or missing replies.
    EXPECT_GT(sim->stats().garbledReplies + sim->stats().earlyReads, 0);

    dragRight(300);
    EXPECT_GE(link.writePause(), 10'000u);
    EXPECT_LE(link.writePause(), 15'000u);
    EXPECT_GT(sim->stats().droppedRequests, 0);
}

TEST_F(Paced, ASlowMonitorGetsMoreThanTheNominalPause) {
    DDCLink& link = make(paced(80));
    EXPECT_GE(readsRight(100), 99);
    EXPECT_GE(link.replyWait(), 80'000u);
    dragRight(100);
    EXPECT_GE(link.writePause(), 80'000u);
    // A read request dropped because it came too soon after a write is the write pause's fault:
    // the reply pause stays where the reads put it, below its ceiling.
    EXPECT_LT(link.replyWait(), 150'000u);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(display->set(0x10, i, false), std::nullopt);
        const auto r = display->get(0x10);
        ASSERT_TRUE(r.ok()) << i;
        EXPECT_EQ(r.reading.cur, i);
    }
    EXPECT_GE(link.writePause(), 80'000u);
    EXPECT_LT(link.replyWait(), 150'000u);
}

TEST_F(Paced, ASlowMonitorsCapabilityStringIsReadWholeOnlyWhenLearning) {
    const std::string caps = "(prot(monitor)type(lcd)model(slow)vcp(10 12 60(0F 11 12)))";
    SimMonitorConfig config = paced(80);
    config.capabilities = caps;
    make(config, DDCLink::Pace::learned);
    EXPECT_EQ(display->capabilities(), caps);
    // At the fixed pace every piece comes garbled and none is taken.
    make(config, DDCLink::Pace::fixed);
    EXPECT_EQ(display->capabilities(), std::nullopt);
    EXPECT_GT(sim->stats().garbledReplies, 0);
}

TEST_F(Paced, AFailureGoesBackToTheNominalPauseAndLearnsAgainSlowly) {
    DDCLink& link = make(paced(10));
    // What an earlier run learned, now too short (the monitor changed its mind, or its mode).
    ASSERT_TRUE(link.restore(R"({"reply":[8000,0,4],"write":[8000,0,4],"checksum":"standard"})"));
    const auto r = display->get(0x10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.reading.cur, 50);
    // 8 ms: garbled; back to 50 ms for the retry pause and the next attempt.
    EXPECT_THAT(time.pauses(), ::testing::ElementsAre(8'000u, 50'000u, 50'000u));
    EXPECT_EQ(sim->stats().garbledReplies, 1);
    EXPECT_EQ(link.faults().badChecksum, 1u);
    EXPECT_EQ(link.replyWait(), 50'000u);
    // Twice the run before the first step down (the answer after the retry was the first of it),
    // and never again down to 8 ms.
    EXPECT_EQ(readsRight(6), 6);
    EXPECT_EQ(link.replyWait(), 50'000u);
    EXPECT_EQ(readsRight(1), 1);
    EXPECT_EQ(link.replyWait(), 37'500u);
    readsRight(200);
    EXPECT_GE(link.replyWait(), 10'000u);
}

TEST_F(Paced, TheFixedPaceGivesExactlyTheNominalPauses) {
    DDCLink& link = make(paced(10), DDCLink::Pace::fixed);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(display->get(0x10).ok());
        ASSERT_EQ(display->set(0x10, i, true), std::nullopt);
    }
    const auto pauses = time.pauses();
    ASSERT_EQ(pauses.size(), 200u);  // one per read and one per write: nothing read back
    EXPECT_TRUE(std::all_of(pauses.begin(), pauses.end(), [](std::uint32_t p) { return p == 50'000u; }));
    EXPECT_EQ(link.faults().total(), 0u);
}

TEST_F(Paced, AVariantChecksumMonitorIsReadRight) {
    SimMonitorConfig config = paced(0);
    config.checksumVariant = true;
    DDCLink& link = make(config);
    EXPECT_EQ(readsRight(20), 20);
    EXPECT_EQ(link.checksums(), ChecksumStyle::variant);
    EXPECT_LT(link.replyWait(), 50'000u);
}

TEST_F(Paced, ACodeWhoseWritesAreIgnoredIsToldApartFromARushedWrite) {
    SimMonitorConfig config = paced(0);
    config.ignoredWriteCodes = {0x10};
    DDCLink& link = make(config);
    int kept = -1;
    ASSERT_EQ(display->set(0x10, 60, true, &kept), VCPError::notTaken);
    EXPECT_EQ(kept, 50);
    EXPECT_TRUE(link.ignoresWrites(0x10));
    EXPECT_EQ(sim->currentValue(0x10), 50);
    // Later writes are read back once each (one write, one read: two pauses), and say so.
    time.clear();
    ASSERT_EQ(display->set(0x10, 61, true), VCPError::notTaken);
    EXPECT_EQ(time.pauses().size(), 2u);
    // Other codes still take writes; the ignored one taught nothing about the write pause.
    EXPECT_EQ(link.writePause(), 50'000u);
    ASSERT_EQ(display->set(0x12, 10, true), std::nullopt);
    EXPECT_EQ(sim->currentValue(0x12), 10);
    EXPECT_FALSE(link.ignoresWrites(0x12));
}

TEST_F(Paced, AMonitorThatStopsAnsweringIsMarkedAndItsShortenedPauseDropped) {
    SimMonitorConfig config = paced(0);
    config.noReplyAfter = 30;
    DDCLink& link = make(config);
    readsRight(30);
    const std::uint32_t learned = link.replyWait();
    ASSERT_LT(learned, 50'000u);
    EXPECT_TRUE(link.answering());
    EXPECT_EQ(display->get(0x10).error, VCPError::noReply);
    EXPECT_EQ(display->set(0x10, 5, true), VCPError::noReply);
    EXPECT_FALSE(link.answering());
    EXPECT_EQ(link.faults().noAnswer, 4u + 2u);
    // Silence is no reason to climb; a shortened pause is not trusted any more either.
    EXPECT_EQ(link.replyWait(), 50'000u);
}

}  // namespace
}  // namespace kestrovane
