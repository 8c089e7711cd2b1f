/*
 * Runs SimulatedMonitorSource through discoverDisplays and checks that the displays carry the
 * configured identities and write to the right simulated monitor. Each test builds a source from
 * configurations, discovers displays, then looks at their info or at the state of the source's
 * monitors. That state lives with the source and not with the displays, so it carries over from
 * one discovery to the next.
 */
#include "sim/simulated_source.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace kestrovane {
namespace {

// Every monitor starts with the same values, given as current and maximum: 0x10 is at 30 of 100.
// The tests write 77 or 64, which cannot be mistaken for it.
SimMonitorConfig monitor(std::string name, std::int64_t vendor, std::int64_t product, std::int64_t serial) {
    SimMonitorConfig c;
    c.name = std::move(name);
    c.vendor = vendor;
    c.product = product;
    c.serial = serial;
    c.capabilities = "(prot(monitor)vcp(10 12 60(0F 11)))";
    c.values = {{0x10, {30, 100}}, {0x12, {50, 100}}, {0x60, {0x0F, 0x11}}};
    return c;
}

TEST(SimulatedMonitorSource, EachMonitorBecomesADisplayWithItsIdentity) {
    SimulatedMonitorSource source({monitor("Sim A", 0x10AC, 0xA0B8, 0x31304153), monitor("", 0x4C2D, 0x0D20, 0),
                                   monitor("Sim A", 0x10AC, 0xA0B8, 0x31304153)});
    test::RecordingSleeper sleeper;
    const auto displays = discoverDisplays(source, sleeper);
    ASSERT_EQ(displays.size(), 3u);
    EXPECT_EQ(displays[0]->info(), (DisplayInfo{"10ac-a0b8-31304153", "Sim A", 0x10AC, 0xA0B8, 0x31304153}));
    EXPECT_EQ(displays[1]->info(), (DisplayInfo{"4c2d-0d20-00000000", "Display", 0x4C2D, 0x0D20, 0}));
    EXPECT_EQ(displays[2]->info().id, "10ac-a0b8-31304153-2");
}

TEST(SimulatedMonitorSource, DisplaysTalkToTheirOwnMonitor) {
    SimulatedMonitorSource source({monitor("A", 1, 1, 1), monitor("B", 2, 2, 2)});
    test::RecordingSleeper sleeper;
    const auto displays = discoverDisplays(source, sleeper);
    ASSERT_EQ(displays.size(), 2u);

    ASSERT_FALSE(displays[1]->set(0x10, 77));
    EXPECT_EQ(source.monitor(1)->currentValue(0x10), 77);
    EXPECT_EQ(source.monitor(0)->currentValue(0x10), 30);
    // The write count also catches a stray write that happened to leave the value at 30.
    EXPECT_EQ(source.monitor(0)->stats().writes, 0);
}

TEST(SimulatedMonitorSource, WrittenValuesSurviveRefreshes) {
    SimulatedMonitorSource source({monitor("A", 1, 1, 1)});
    test::RecordingSleeper sleeper;
    {
        // The inner scope drops these displays before the next discovery, so the 64 read later
        // cannot come from them.
        const auto displays = discoverDisplays(source, sleeper);
        ASSERT_EQ(displays.size(), 1u);
        ASSERT_FALSE(displays[0]->set(0x10, 64));
    }
    const auto again = discoverDisplays(source, sleeper);
    ASSERT_EQ(again.size(), 1u);
    const auto reading = again[0]->get(0x10);
    ASSERT_TRUE(reading.ok());
    EXPECT_EQ(reading.reading.cur, 64);
    EXPECT_EQ(reading.reading.max, 100);
}

TEST(SimulatedMonitorSource, NoMonitorsNoDisplays) {
    SimulatedMonitorSource source({});
    test::RecordingSleeper sleeper;
    EXPECT_TRUE(discoverDisplays(source, sleeper).empty());
    EXPECT_EQ(source.size(), 0u);
    EXPECT_FALSE(source.facts()) << "simulated monitors sit on no buses";
}

}  // namespace
}  // namespace kestrovane
