/*
 * Checks how DDCRegistry::displays turns a flat, ordered list of registry entries into displays. A
 * described display entry leaves an identity pending, and the next external proxy whose service
 * opens takes it; a proxy that finds nothing pending becomes an unknown display. The tests build
 * entries with small helpers, put them in a FakeRegistrySource and run the walk, then compare ids
 * and names and write through the displays to see which service receives the bytes. RegistryValue,
 * the type that holds the properties, is tested on its own at the end.
 */
#include "ddc/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fakes.h"
#include "unit/discovery/fake_registry.h"

namespace kestrovane {
namespace {

using test::FakeRegistrySource;

// The handle stays empty because the walk opens services for proxies, not for display entries.
RegistryEntry displayEntry(std::string name, RegistryDict properties) {
    return {std::move(name), std::move(properties), {}};
}

// Puts the attributes at DisplayAttributes, then ProductAttributes, the nesting the walk reads an
// identity from. Cases pass another name to test which entry names count as displays.
RegistryEntry described(RegistryDict attrs, std::string name = "dispext0") {
    return displayEntry(std::move(name),
                        RegistryDict{{"DisplayAttributes", RegistryDict{{"ProductAttributes", std::move(attrs)}}}});
}

// Fills in all four keys with the types the walk accepts. Cases about missing or ill-typed keys
// write their own dictionary instead.
RegistryDict attrs(const char* productName, std::int64_t vendor, std::int64_t product, std::int64_t serial) {
    return RegistryDict{{"ProductName", productName},
                        {"LegacyManufacturerID", vendor},
                        {"ProductID", product},
                        {"SerialNumber", serial}};
}

// The location is a RegistryValue and not a string so that a case can pass a number, as in
// proxy("number", 1). The handle becomes the tag of the transport the fake opens, so handles must
// differ within one case for the write check to tell services apart.
RegistryEntry proxy(std::string handle, RegistryValue location = "External") {
    return {"DCPAVServiceProxy", RegistryDict{{"Location", std::move(location)}}, std::move(handle)};
}

// Vendor, product and serial are not listed here. They show only through the id, and
// CarriesVendorProductAndSerial compares the fields themselves.
struct Expected {
    std::string id;
    std::string name;
    std::string handle;  // the service the display must talk through
};

// One walk: the entries in registry order and the displays they must yield, in the order found.
// The handles in failing make createService return null; the member comes last with a default so
// that most cases can leave it out.
struct WalkCase {
    const char* why;
    std::vector<RegistryEntry> entries;
    std::vector<Expected> expected;
    std::set<std::string> failing = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WalkCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.why;
}

class RegistryWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(RegistryWalk, Displays) {
    const WalkCase& c = GetParam();
    FakeRegistrySource source;
    source.list = c.entries;
    source.failing = c.failing;
    test::RecordingSleeper sleeper;

    const auto displays = DDCRegistry::displays(source, sleeper);

    // This stops the test on a wrong count, since both loops below index expected by display.
    ASSERT_EQ(displays.size(), c.expected.size()) << c.why;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        EXPECT_EQ(displays[i]->info().id, c.expected[i].id) << c.why << ", display " << i;
        EXPECT_EQ(displays[i]->info().name, c.expected[i].name) << c.why << ", display " << i;
    }
    // Each display must talk through the service opened for its own proxy: a write to display i
    // reaches exactly the transport tagged with its handle.
    for (std::size_t i = 0; i < displays.size(); ++i) {
        ASSERT_FALSE(displays[i]->set(0x10, 1));
        // Only services that opened have a transport here; a failing handle leaves none. Clearing
        // each log after its check lets the next display start from zero writes.
        for (const auto& transport : source.transports) {
            const bool mine = transport->tag == c.expected[i].handle;
            EXPECT_EQ(transport->written.size(), mine ? 1u : 0u)
                << c.why << ": display " << i << ", service " << transport->tag;
            transport->written.clear();
        }
    }
}

// For the entries A, proxy a, proxy b, the first proxy uses up the identity and gets
// 0001-0002-00000003, and the second becomes unknown-1 because one display was found before it.
// Proxies that are passed over or fail to open use nothing up and do not count towards that
// number. A missing or ill-typed number reads as 0, and a missing or ill-typed name as Display.
// The names with a zero byte inside need an explicit length, since a string built from the bare
// literal would end at that byte and lose the rest.
INSTANTIATE_TEST_SUITE_P(
    Walks, RegistryWalk,
    testing::Values(
        WalkCase{"one described monitor",
                 {described(attrs("Monitor A", 0x123, 0x456, 0xABC)), proxy("a")},
                 {{"0123-0456-00000abc", "Monitor A", "a"}}},
        WalkCase{"proxies without a display entry before them",
                 {proxy("a"), proxy("b")},
                 {{"unknown-0", "Display", "a"}, {"unknown-1", "Display", "b"}}},
        WalkCase{"two identical monitors get a suffix",
                 {described(attrs("M", 0x123, 0x456, 0)), proxy("a"),
                  described(attrs("M", 0x123, 0x456, 0), "dispext1"), proxy("b")},
                 {{"0123-0456-00000000", "M", "a"}, {"0123-0456-00000000-1", "M", "b"}}},
        WalkCase{
            "the suffix is the number of displays already found",
            {described(attrs("M", 1, 2, 3)), proxy("a"), described(attrs("N", 4, 5, 6)), proxy("b"),
             described(attrs("M", 1, 2, 3)), proxy("c")},
            {{"0001-0002-00000003", "M", "a"}, {"0004-0005-00000006", "N", "b"}, {"0001-0002-00000003-2", "M", "c"}}},
        WalkCase{"no ProductName",
                 {described(RegistryDict{{"LegacyManufacturerID", 0x10AC}, {"ProductID", 0xA0B8}}), proxy("a")},
                 {{"10ac-a0b8-00000000", "Display", "a"}}},
        WalkCase{"ProductName of the wrong type",
                 {described(RegistryDict{{"ProductName", 7}}), proxy("a")},
                 {{"0000-0000-00000000", "Display", "a"}}},
        WalkCase{"ManufacturerID as text and no LegacyManufacturerID",
                 {described(RegistryDict{{"ProductName", "X"}, {"ManufacturerID", "DEL"}, {"ProductID", 0x456}}),
                  proxy("a")},
                 {{"0000-0456-00000000", "X", "a"}}},
        WalkCase{"ManufacturerID serves when LegacyManufacturerID is missing",
                 {described(RegistryDict{{"ManufacturerID", 0x4C2D}}), proxy("a")},
                 {{"4c2d-0000-00000000", "Display", "a"}}},
        WalkCase{"LegacyManufacturerID wins over ManufacturerID",
                 {described(RegistryDict{{"ManufacturerID", 0x4C2D}, {"LegacyManufacturerID", 0x10AC}}), proxy("a")},
                 {{"10ac-0000-00000000", "Display", "a"}}},
        WalkCase{"LegacyManufacturerID as text falls back to ManufacturerID",
                 {described(RegistryDict{{"ManufacturerID", 0x4C2D}, {"LegacyManufacturerID", "DEL"}}), proxy("a")},
                 {{"4c2d-0000-00000000", "Display", "a"}}},
        WalkCase{"numbers are shown as unsigned 32-bit values",
                 {described(RegistryDict{{"LegacyManufacturerID", -1},
                                         {"ProductID", std::int64_t{0x1'0000'0002}},
                                         {"SerialNumber", std::int64_t{0xFFFF'FFFF}}}),
                  proxy("a")},
                 {{"ffffffff-0002-ffffffff", "Display", "a"}}},
        WalkCase{"a proxy that is not external is passed over and keeps the pending identity",
                 {described(attrs("A", 1, 2, 3)), proxy("internal", "Internal"), proxy("a")},
                 {{"0001-0002-00000003", "A", "a"}}},
        WalkCase{"a proxy without Location or with a number for it is passed over",
                 {described(attrs("A", 1, 2, 3)), RegistryEntry{"DCPAVServiceProxy", {}, "none"}, proxy("number", 1),
                  proxy("a")},
                 {{"0001-0002-00000003", "A", "a"}}},
        WalkCase{
            "Location is compared exactly", {proxy("lower", "external"), proxy("a")}, {{"unknown-0", "Display", "a"}}},
        WalkCase{"a display entry without DisplayAttributes keeps the earlier identity",
                 {described(attrs("A", 1, 2, 3)), displayEntry("dispext1", {}), proxy("a")},
                 {{"0001-0002-00000003", "A", "a"}}},
        WalkCase{
            "ill-typed DisplayAttributes or ProductAttributes keep the earlier identity",
            {described(attrs("A", 1, 2, 3)), displayEntry("dispext1", RegistryDict{{"DisplayAttributes", "x"}}),
             displayEntry("dispext2", RegistryDict{{"DisplayAttributes", RegistryDict{{"ProductAttributes", 5}}}}),
             displayEntry("dispext3", RegistryDict{{"DisplayAttributes", RegistryDict{{"Other", RegistryDict{}}}}}),
             proxy("a")},
            {{"0001-0002-00000003", "A", "a"}}},
        WalkCase{"a later described entry replaces the pending identity",
                 {described(attrs("A", 1, 2, 3)), described(attrs("B", 4, 5, 6), "AppleCLCD2"), proxy("a")},
                 {{"0004-0005-00000006", "B", "a"}}},
        WalkCase{"an empty ProductAttributes dictionary",
                 {described(RegistryDict{}), proxy("a")},
                 {{"0000-0000-00000000", "Display", "a"}}},
        WalkCase{"a proxy whose service cannot be created leaves the identity for the next",
                 {described(attrs("A", 1, 2, 3)), proxy("dead"), proxy("a")},
                 {{"0001-0002-00000003", "A", "a"}},
                 {"dead"}},
        WalkCase{"the identity is used once",
                 {described(attrs("A", 1, 2, 3)), proxy("a"), proxy("b")},
                 {{"0001-0002-00000003", "A", "a"}, {"unknown-1", "Display", "b"}}},
        WalkCase{"every display-entry name counts",
                 {described(attrs("A", 1, 0, 0), "AppleCLCD2"), proxy("a"),
                  described(attrs("B", 2, 0, 0), "IOMobileFramebufferShim"), proxy("b"),
                  described(attrs("C", 3, 0, 0), "DCPDPDisplay"), proxy("c"), described(attrs("D", 4, 0, 0), "dispext"),
                  proxy("d"), described(attrs("E", 5, 0, 0), "dispext7abc"), proxy("e")},
                 {{"0001-0000-00000000", "A", "a"},
                  {"0002-0000-00000000", "B", "b"},
                  {"0003-0000-00000000", "C", "c"},
                  {"0004-0000-00000000", "D", "d"},
                  {"0005-0000-00000000", "E", "e"}}},
        WalkCase{"other names never describe a display",
                 {described(attrs("A", 1, 0, 0), "AppleCLCD"), described(attrs("B", 2, 0, 0), "Dispext0"),
                  described(attrs("C", 3, 0, 0), "xdispext0"), proxy("a")},
                 {{"unknown-0", "Display", "a"}}},
        WalkCase{"names are read up to the first zero byte",
                 {described(attrs("A", 1, 0, 0), std::string("dispext0\0junk", 13)),
                  RegistryEntry{std::string("DCPAVServiceProxy\0x", 19), RegistryDict{{"Location", "External"}}, "a"}},
                 {{"0001-0000-00000000", "A", "a"}}},
        WalkCase{"nothing at all", {}, {}}));

// The list would give one display if it were walked, so the empty result can only come from
// canCreate. The call count shows that this is asked before the entries are fetched. The plain
// suite name does not clash with the parameterised tests, which run as Walks/RegistryWalk.
TEST(RegistryWalk, NoServiceEntryPointMeansNoWalk) {
    FakeRegistrySource source;
    source.canCreate = false;
    source.list = {described(attrs("A", 1, 2, 3)), proxy("a")};
    test::RecordingSleeper sleeper;
    EXPECT_TRUE(DDCRegistry::displays(source, sleeper).empty());
    EXPECT_EQ(source.entriesCalls, 0);
    EXPECT_TRUE(source.opened.empty());
}

TEST(RegistryWalk, OpensOnlyExternalProxiesAndStartsAfreshEachCall) {
    FakeRegistrySource source;
    // The IOService entry has the right Location but the wrong name, so it shows that Location
    // alone does not make a proxy.
    source.list = {described(attrs("A", 1, 2, 3)),
                   proxy("i", "Internal"),
                   proxy("a"),
                   displayEntry("other", {}),
                   RegistryEntry{"IOService", RegistryDict{{"Location", "External"}}, "not-a-proxy"},
                   proxy("b")};
    test::RecordingSleeper sleeper;

    const auto first = DDCRegistry::displays(source, sleeper);
    // Checked before the second walk, because the fake keeps appending and would then hold a, b,
    // a, b.
    EXPECT_EQ(source.opened, (std::vector<std::string>{"a", "b"}));
    const auto second = DDCRegistry::displays(source, sleeper);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    // Nothing carries over: the same walk gives the same ids, with new display objects.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(first[i]->info(), second[i]->info());
        EXPECT_NE(first[i], second[i]);
    }
    // The numbering restarts with each call. Had the count carried over from the first walk's two
    // displays, this one would read unknown-3.
    EXPECT_EQ(second[1]->info().id, "unknown-1");
}

TEST(RegistryWalk, CarriesVendorProductAndSerial) {
    FakeRegistrySource source;
    source.list = {described(attrs("Monitor A", 0x123, 0x456, 0xABC)), proxy("a")};
    test::RecordingSleeper sleeper;
    const auto displays = DDCRegistry::displays(source, sleeper);
    ASSERT_EQ(displays.size(), 1u);
    // Compares the whole DisplayInfo, so a number that is right in the id but lost or swapped in
    // the fields is caught here.
    EXPECT_EQ(displays[0]->info(), (DisplayInfo{"0123-0456-00000abc", "Monitor A", 0x123, 0x456, 0xABC}));
}

// Each accessor gives a pointer to the held value when the type matches and null otherwise, which
// is how the walk can treat an ill-typed property like a missing one. The null checks before each
// first dereference keep a wrong type from crashing the test.
TEST(RegistryValue, HoldsNestedValuesAndAnswersOnlyForItsType) {
    const RegistryValue text("x");
    const RegistryValue number(std::int64_t{-5});
    const RegistryValue dict(RegistryDict{{"inner", RegistryDict{{"n", 1}}}});
    ASSERT_NE(text.text(), nullptr);
    EXPECT_EQ(*text.text(), "x");
    EXPECT_EQ(text.integer(), nullptr);
    EXPECT_EQ(text.dict(), nullptr);
    ASSERT_NE(number.integer(), nullptr);
    EXPECT_EQ(*number.integer(), -5);
    EXPECT_EQ(number.text(), nullptr);
    ASSERT_NE(dict.dict(), nullptr);
    const RegistryDict* inner = dict.dict()->at("inner").dict();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(*inner->at("n").integer(), 1);
    // Copies share the immutable dictionary and stay valid after the original is gone.
    std::optional<RegistryValue> original = dict;
    const RegistryValue copy = *original;
    original.reset();
    EXPECT_EQ(*copy.dict()->at("inner").dict()->at("n").integer(), 1);
}

}  // namespace
}  // namespace kestrovane
