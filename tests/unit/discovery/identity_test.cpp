/*
 * Checks how monitor identities become display ids and names, and how discovery ties each display
 * to a transport. The first tests hand lists of optional identities straight to identify(), once
 * from a table and once from parsed EDID fixtures. The others list monitors in a fake source, run
 * discoverDisplays over it, then compare ids and follow writes into the fake transports. List
 * order matters throughout, because the number of an unknown monitor and the suffix of a duplicate
 * both come from the position.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "discovery/edid.h"
#include "discovery/monitor_source.h"
#include "fakes/fake_monitor_source.h"
#include "support/fakes.h"
#include "unit/discovery/edid_fixtures.h"

namespace kestrovane {
namespace {

MonitorIdentity ident(std::string name, std::int64_t vendor, std::int64_t product, std::int64_t serial) {
    return {std::move(name), vendor, product, serial};
}

// One row of the table. A nullopt in monitors is a monitor that gave no identity, and expected
// must match in order and length. All rows run inside one test, so why is what tells a failing row
// apart.
struct IdentityCase {
    const char* why;
    std::vector<std::optional<MonitorIdentity>> monitors;
    std::vector<DisplayInfo> expected;
};

TEST(Identify, IdsAndNamesPhonesRelyOn) {
    const std::optional<MonitorIdentity> none;
    // Vendor and product take at least four hex digits and the serial at least eight, so 0x123,
    // 0x456, 0xABC gives 0123-0456-00000abc. Only the low 32 bits reach the id: -1 shows as
    // ffffffff and 0x1'0000'0002 as 0002, while DisplayInfo keeps the full 64-bit numbers.
    const IdentityCase cases[] = {
        {"one described monitor",
         {ident("Monitor A", 0x123, 0x456, 0xABC)},
         {{"0123-0456-00000abc", "Monitor A", 0x123, 0x456, 0xABC}}},
        {"monitors without identity are numbered by position",
         {none, none},
         {{"unknown-0", "Display", 0, 0, 0}, {"unknown-1", "Display", 0, 0, 0}}},
        {"the unknown number is the position among all monitors",
         {ident("A", 1, 2, 3), none},
         {{"0001-0002-00000003", "A", 1, 2, 3}, {"unknown-1", "Display", 0, 0, 0}}},
        {"two identical monitors: the second gets its position as suffix",
         {ident("M", 0x123, 0x456, 0), ident("M", 0x123, 0x456, 0)},
         {{"0123-0456-00000000", "M", 0x123, 0x456, 0}, {"0123-0456-00000000-1", "M", 0x123, 0x456, 0}}},
        {"the suffix is the number of monitors before it, not a count of repeats",
         {ident("M", 1, 2, 3), ident("N", 4, 5, 6), ident("M", 1, 2, 3), ident("M", 1, 2, 3)},
         {{"0001-0002-00000003", "M", 1, 2, 3},
          {"0004-0005-00000006", "N", 4, 5, 6},
          {"0001-0002-00000003-2", "M", 1, 2, 3},
          {"0001-0002-00000003-3", "M", 1, 2, 3}}},
        {"a missing name reads Display; the numbers stay",
         {ident("", 0x10AC, 0xA0B8, 0)},
         {{"10ac-a0b8-00000000", "Display", 0x10AC, 0xA0B8, 0}}},
        {"nothing reported at all", {ident("", 0, 0, 0)}, {{"0000-0000-00000000", "Display", 0, 0, 0}}},
        {"numbers are shown as unsigned 32-bit values, never cut to the field width",
         {ident("", -1, std::int64_t{0x1'0000'0002}, std::int64_t{0xFFFF'FFFF})},
         {{"ffffffff-0002-ffffffff", "Display", -1, std::int64_t{0x1'0000'0002}, std::int64_t{0xFFFF'FFFF}}}},
        {"lower-case hexadecimal, zero-padded",
         {ident("x", 0xAB, 0xC, 0xDEF)},
         {{"00ab-000c-00000def", "x", 0xAB, 0xC, 0xDEF}}},
        {"no monitors", {}, {}},
    };
    for (const IdentityCase& c : cases) EXPECT_EQ(identify(c.monitors), c.expected) << c.why;
}

// The ids of the real monitors in the fixtures, as their EDIDs describe them.
TEST(Identify, RealEdidsGiveTheirManifestIds) {
    const auto rows = test::edidManifest();
    // With no rows the loops below would check nothing and the test would pass.
    ASSERT_FALSE(rows.empty());
    std::vector<std::optional<MonitorIdentity>> monitors;
    for (const auto& row : rows) {
        const auto edid = parseEdid(test::readEdidFixture(row.file));
        ASSERT_TRUE(edid) << row.file;
        monitors.push_back(ident(edid->name.value_or(""), edid->vendor, edid->product, edid->serial));
    }
    // All fixtures go through one call, so a fixture repeating the numbers of an earlier row would
    // get its position as a suffix; the order of the manifest rows is part of what is tested.
    const auto infos = identify(monitors);
    ASSERT_EQ(infos.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(infos[i].id, rows[i].id) << rows[i].file;
        EXPECT_EQ(infos[i].name, rows[i].name) << rows[i].file;
    }
}

TEST(DiscoverDisplays, EachDisplayTalksOverItsOwnMonitorsTransport) {
    test::ListedMonitorSource source;
    source.add(ident("A", 1, 2, 3), "a");
    source.add(std::nullopt, "b");
    source.add(ident("A", 1, 2, 3), "c");
    test::RecordingSleeper sleeper;

    const auto displays = discoverDisplays(source, sleeper);
    ASSERT_EQ(displays.size(), 3u);
    EXPECT_EQ(displays[0]->info(), (DisplayInfo{"0001-0002-00000003", "A", 1, 2, 3}));
    EXPECT_EQ(displays[1]->info().id, "unknown-1");
    EXPECT_EQ(displays[2]->info().id, "0001-0002-00000003-2");
    // A write to display i reaches exactly the transport of monitor i.
    for (std::size_t i = 0; i < displays.size(); ++i) {
        // The logs are emptied after each check, so every round expects one write on transport i
        // and none elsewhere. Without that, the round of display 1 would still see the write of
        // display 0.
        ASSERT_FALSE(displays[i]->set(0x10, 1));
        for (std::size_t t = 0; t < source.transports.size(); ++t) {
            EXPECT_EQ(source.transports[t]->written.size(), t == i ? 1u : 0u) << "display " << i << ", bus " << t;
            source.transports[t]->written.clear();
        }
    }
}

TEST(DiscoverDisplays, EveryCallMakesNewDisplaysWithTheSameIds) {
    test::ListedMonitorSource source;
    source.add(ident("A", 1, 2, 3), "a");
    source.add(std::nullopt, "b");
    test::RecordingSleeper sleeper;

    const auto first = discoverDisplays(source, sleeper);
    const auto second = discoverDisplays(source, sleeper);
    EXPECT_EQ(source.calls, 2);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(first[i]->info(), second[i]->info());
        // Both lists are still alive here, so differing pointers really mean separate objects and
        // not a reused address.
        EXPECT_NE(first[i], second[i]);
        EXPECT_EQ(first[i]->bus(), second[i]->bus());
    }
}

TEST(DiscoverDisplays, NoMonitorsNoDisplays) {
    test::ListedMonitorSource source;
    test::RecordingSleeper sleeper;
    EXPECT_TRUE(discoverDisplays(source, sleeper).empty());
    EXPECT_FALSE(source.facts()) << "a source without buses has no facts to tell";
}

}  // namespace
}  // namespace kestrovane
