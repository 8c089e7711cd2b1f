// DDCDisplay talking to the simulated monitor: the two halves must agree on every byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "ddc/ddc_display.h"
#include "sim/simulated_monitor.h"
#include "sim_helpers.h"
#include "support/fakes.h"

namespace kestrovane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Each test gets its own copy and changes one field of it. The expected readings below rest on
// these numbers: code 0x10 starts at 70 of 100, and 0x62 is left out so that it can stand for a
// code the monitor lacks.
SimMonitorConfig lenovo() {
    SimMonitorConfig c;
    c.name = "LEN T24i-10";
    c.vendor = 0x30ae;
    c.product = 0x61ce;
    c.serial = 0x01010101;
    c.capabilities = kLenovoCapabilities;
    c.values = {{0x10, {70, 100}}, {0x12, {50, 100}}, {0x60, {15, 20}}};
    return c;
}

// The monitor is held by shared_ptr so that a test can inspect or query it directly while the
// display talks to it.
struct Rig {
    explicit Rig(SimMonitorConfig c)
        : monitor(std::make_shared<SimulatedMonitor>(std::move(c))), display(DisplayInfo{}, monitor, sleeper) {}
    // Members are built in this order, and display is built from the other two. Moving it above
    // them would hand it a monitor and a sleeper that do not exist yet.
    RecordingSleeper sleeper;
    std::shared_ptr<SimulatedMonitor> monitor;
    DDCDisplay display;
};

// Start offsets of count full fragments of 32 bytes: offsetsUpTo(13) gives 0, 32, ... 384.
std::vector<int> offsetsUpTo(int count) {
    std::vector<int> v;
    for (int i = 0; i < count; ++i) v.push_back(32 * i);
    return v;
}

TEST(SimulatedDisplay, GetSetAndCapabilities) {
    Rig rig(lenovo());
    auto r = rig.display.get(0x10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.reading, (DDCDisplay::Reading{70, 100}));
    EXPECT_EQ(rig.display.get(0x62).error, VCPError::unsupported);

    // The new value is checked from both ends: in the monitor's own state, then through a second
    // read over the protocol.
    EXPECT_EQ(rig.display.set(0x10, 42), std::nullopt);
    EXPECT_EQ(rig.monitor->currentValue(0x10), 42);
    EXPECT_EQ(rig.display.get(0x10).reading.cur, 42);

    // Drops the pauses of the gets and the set above, so that the list compared below belongs to
    // the capability read alone.
    rig.sleeper.clear();
    // The 13 below follows from this length: twelve full fragments cover 384 bytes and the
    // thirteenth carries the last 14.
    ASSERT_EQ(kLenovoCapabilities.size(), 398u);
    EXPECT_EQ(rig.display.capabilities(), kLenovoCapabilities);
    // 13 fragments; the last one closes the balanced string, so no end-of-string answer is asked for.
    EXPECT_THAT(rig.monitor->stats().capabilityReads, ElementsAreArray(offsetsUpTo(13)));
    EXPECT_EQ(rig.sleeper.pauses(), std::vector<std::uint32_t>(13, 60000));
}

TEST(SimulatedDisplay, ShortUnbalancedStringEndsWithTheEmptyAnswer) {
    auto c = lenovo();
    c.capabilities = "vcp(10 12";
    Rig rig(c);
    EXPECT_EQ(rig.display.capabilities(), "vcp(10 12");
    // The first answer brings 9 characters with a bracket still open, so the display asks again at
    // offset 9. The empty answer there ends the string, which is returned as it stands.
    EXPECT_THAT(rig.monitor->stats().capabilityReads, ElementsAre(0, 9));
}

TEST(SimulatedDisplay, NoCapabilityStringIsAbsentAfterSixMisses) {
    auto c = lenovo();
    c.capabilities.reset();
    Rig rig(c);
    EXPECT_EQ(rig.display.capabilities(), std::nullopt);
    EXPECT_EQ(rig.monitor->stats().capabilityReads.size(), 6u);
    // A miss costs 120000 of pause, twice what a good fragment costs in the test above.
    EXPECT_EQ(rig.sleeper.total(), 6u * 120000u);
}

// One get, one set and one capability read per fault, in that order on the same rig. The order
// matters for faults that run out: with three wrong echoes the fourth attempt of the get succeeds,
// while with four the get has used up its attempts and fails.
TEST(SimulatedDisplay, Faults) {
    struct Row {
        const char* what;
        void (*apply)(SimMonitorConfig&);
        // nullopt means that the get must succeed, and then the reading must be 70 of 100 as well.
        std::optional<VCPError> getError;
        int vcpReads;  // read requests the monitor saw for one get
        // nullopt only means that set() reported no error. The row that ignores writes expects
        // just that while the value stays at 70, which is why afterSet is a separate column.
        std::optional<VCPError> setError;
        std::optional<int> afterSet;  // value of 0x10 after set(0x10, 42)
        std::optional<std::string> capabilities;
    } rows[] = {
        {"disconnected", [](SimMonitorConfig& c) { c.disconnected = true; }, VCPError::noReply, 0, VCPError::noReply,
         70, std::nullopt},
        {"silent", [](SimMonitorConfig& c) { c.silent = true; }, VCPError::noReply, 4, std::nullopt, 42, std::nullopt},
        {"three wrong echoes", [](SimMonitorConfig& c) { c.wrongCodeEchoes = 3; }, std::nullopt, 4, std::nullopt, 42,
         kLenovoCapabilities},
        {"four wrong echoes", [](SimMonitorConfig& c) { c.wrongCodeEchoes = 4; }, VCPError::noReply, 4, std::nullopt,
         42, kLenovoCapabilities},
        {"always the wrong echo", [](SimMonitorConfig& c) { c.wrongCodeEchoes = -1; }, VCPError::noReply, 4,
         std::nullopt, 42, kLenovoCapabilities},
        {"reports unsupported", [](SimMonitorConfig& c) { c.unsupportedCodes = {0x10}; }, VCPError::unsupported, 1,
         std::nullopt, 42, kLenovoCapabilities},
        {"bare replies", [](SimMonitorConfig& c) { c.bareVcpReplies = true; }, std::nullopt, 1, std::nullopt, 42,
         kLenovoCapabilities},
        {"ignores writes", [](SimMonitorConfig& c) { c.ignoresWrites = true; }, std::nullopt, 1, std::nullopt, 70,
         kLenovoCapabilities},
        {"one wrong offset", [](SimMonitorConfig& c) { c.wrongOffsetEchoes = 1; }, std::nullopt, 1, std::nullopt, 42,
         kLenovoCapabilities},
        {"always the wrong offset", [](SimMonitorConfig& c) { c.wrongOffsetEchoes = -1; }, std::nullopt, 1,
         std::nullopt, 42, std::nullopt},
        {"silent after three fragments", [](SimMonitorConfig& c) { c.capabilityFragmentsBeforeSilence = 3; },
         std::nullopt, 1, std::nullopt, 42, kLenovoCapabilities.substr(0, 96)},
    };
    for (const auto& row : rows) {
        auto c = lenovo();
        row.apply(c);
        // A fresh monitor per row, so that neither the fault counters nor a value written by the
        // previous row carries over.
        Rig rig(c);
        auto got = rig.display.get(0x10);
        EXPECT_EQ(got.error, row.getError) << row.what;
        if (got.ok()) {
            EXPECT_EQ(got.reading, (DDCDisplay::Reading{70, 100})) << row.what;
        }
        // Checked before set() runs, so that only requests made by the get are counted. The
        // disconnected row expects 0, which operator[] yields for a code without an entry.
        EXPECT_EQ(rig.monitor->stats().vcpReads[0x10], row.vcpReads) << row.what;
        EXPECT_EQ(rig.display.set(0x10, 42), row.setError) << row.what;
        EXPECT_EQ(rig.monitor->currentValue(0x10), row.afterSet) << row.what;
        EXPECT_EQ(rig.display.capabilities(), row.capabilities) << row.what;
    }
}

TEST(SimulatedDisplay, WrongOffsetIsAskedForAgain) {
    auto c = lenovo();
    c.wrongOffsetEchoes = 1;
    Rig rig(c);
    EXPECT_EQ(rig.display.capabilities(), kLenovoCapabilities);
    auto expected = offsetsUpTo(13);
    // Offset 0 appears twice, as the first answer named the wrong offset and was not taken: 0, 0,
    // 32, ... 384, which makes 14 requests.
    expected.insert(expected.begin(), 0);
    EXPECT_THAT(rig.monitor->stats().capabilityReads, ElementsAreArray(expected));
}

TEST(SimulatedDisplay, FallingSilentYieldsThePiecesSoFarAfterSixMisses) {
    auto c = lenovo();
    c.capabilityFragmentsBeforeSilence = 3;
    Rig rig(c);
    // Three fragments of 32 bytes make 96. Pieces already received are returned, whereas a monitor
    // that gives none at all yields nullopt.
    EXPECT_EQ(rig.display.capabilities(), kLenovoCapabilities.substr(0, 96));
    EXPECT_THAT(rig.monitor->stats().capabilityReads, ElementsAre(0, 32, 64, 96, 96, 96, 96, 96, 96));
}

}  // namespace
}  // namespace kestrovane::test
