/*
 * Checks how a JSON description of monitors becomes a list of SimMonitorConfig. parseSimulation()
 * takes the text itself, and loadSimulationFile() takes a path and puts that path in front of the
 * error message. The first tests compare parsed fields with expected values. The later ones feed
 * in bad input and look for fragments of the SimulationFileError text, so rewording a message can
 * break them.
 */
#include "sim/simulation_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sim_helpers.h"
#include "support/temp_dir.h"

namespace kestrovane::test {
namespace {

using ::testing::HasSubstr;

TEST(SimulationFile, ReadsTheExampleFile) {
    auto monitors = loadSimulationFile(std::filesystem::path(KV_SIMULATE_FIXTURES) / "two-monitors.json");
    // ASSERT rather than EXPECT, since indexing a shorter list below would be undefined behaviour.
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0].name, "DELL U2415");
    EXPECT_EQ(monitors[0].vendor, 0x10ac);
    EXPECT_EQ(monitors[0].product, 0xa0b8);
    EXPECT_EQ(monitors[0].serial, 0x31304153);
    // Codes are decimal in the file, so 16 here is code 0x10 and 220 further down is 0xDC.
    EXPECT_EQ(monitors[0].values.at(16), (std::pair{50, 100}));
    EXPECT_EQ(monitors[1].name, "LEN T24i-10");
    // The fixture repeats the string of sim_helpers.h byte for byte, so the two must be changed
    // together.
    EXPECT_EQ(monitors[1].capabilities, kLenovoCapabilities);
    EXPECT_EQ(monitors[1].values.at(220), (std::pair{0, 6}));
    EXPECT_FALSE(monitors[1].silent);
}

// The second monitor also sits on the inclusive limits: codes 0 and 255, and values up to 65535.
TEST(SimulationFile, DefaultsAndEveryFault) {
    auto monitors = parseSimulation(R"([
      {"name": "Bare"},
      {"name": "Faulty", "capabilities": null, "values": {"0": [0, 0], "255": [65535, 65535]},
       "faults": {"disconnected": true, "silent": true, "wrongCodeEchoes": 2, "wrongOffsetEchoes": -1,
                  "unsupportedCodes": [16, 18], "capabilityFragmentsBeforeSilence": 4,
                  "bareVcpReplies": true, "ignoresWrites": true}}
    ])");
    ASSERT_EQ(monitors.size(), 2u);
    // A monitor with nothing but a name must equal a default config with that name, so the
    // defaults live in the struct and a left-out field keeps them.
    SimMonitorConfig bare;
    bare.name = "Bare";
    EXPECT_EQ(monitors[0], bare);

    const auto& f = monitors[1];
    // An explicit null is accepted and means that the monitor has no capability string.
    EXPECT_EQ(f.capabilities, std::nullopt);
    EXPECT_EQ(f.values.at(0), (std::pair{0, 0}));
    EXPECT_EQ(f.values.at(255), (std::pair{65535, 65535}));
    EXPECT_TRUE(f.disconnected);
    EXPECT_TRUE(f.silent);
    EXPECT_EQ(f.wrongCodeEchoes, 2);
    EXPECT_EQ(f.wrongOffsetEchoes, -1);
    EXPECT_EQ(f.unsupportedCodes, (std::set<int>{16, 18}));
    EXPECT_EQ(f.capabilityFragmentsBeforeSilence, 4);
    EXPECT_TRUE(f.bareVcpReplies);
    EXPECT_TRUE(f.ignoresWrites);
    // An empty array is valid input and gives no monitors, unlike an object at the top level,
    // which is an error.
    EXPECT_TRUE(parseSimulation("[]").empty());
}

// The same four fields are accepted in either place. ignoresWrites has two forms: true, as in the
// test above, sets the flag for the whole monitor, while an array lists the codes concerned.
TEST(SimulationFile, TimingAndChecksumFaultsInsideFaultsOrBesideTheName) {
    auto monitors = parseSimulation(R"([
      {"name": "Inside", "faults": {"minPauseMs": 10, "checksumVariant": true, "ignoresWrites": [16, 18],
                                    "noReplyAfter": 20}},
      {"name": "Beside", "minPauseMs": 80, "checksumVariant": false, "ignoresWrites": [98], "noReplyAfter": null}
    ])");
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0].minPauseMs, 10);
    EXPECT_TRUE(monitors[0].checksumVariant);
    EXPECT_EQ(monitors[0].ignoredWriteCodes, (std::set<int>{16, 18}));
    // The array form fills ignoredWriteCodes and leaves the flag off; otherwise writes to the
    // remaining codes would be ignored as well.
    EXPECT_FALSE(monitors[0].ignoresWrites);
    EXPECT_EQ(monitors[0].noReplyAfter, 20);
    EXPECT_EQ(monitors[1].minPauseMs, 80);
    EXPECT_FALSE(monitors[1].checksumVariant);
    EXPECT_EQ(monitors[1].ignoredWriteCodes, (std::set<int>{98}));
    // null is accepted here and means no limit, the same as an empty optional.
    EXPECT_EQ(monitors[1].noReplyAfter, std::nullopt);
}

// Each row is one bad input with the pieces its message must contain. Monitors are counted from 0,
// and a nested field is named by its path, such as values.16 or faults.silent, while one beside
// the name has no prefix. Misspelled keys such as slient must be refused, or a typing error would
// quietly leave a fault switched off.
TEST(SimulationFile, ErrorsNameTheMonitorAndTheField) {
    struct Row {
        const char* json;
        // The pieces are looked for one by one, so their order in the message is not checked.
        std::vector<const char*> mentions;
    } rows[] = {
        {"{", {"not valid JSON"}},
        {R"({"name": "x"})", {"array"}},
        {R"([1])", {"monitor 0", "object"}},
        {R"([{"vendor": 1}])", {"monitor 0", "\"name\"", "missing"}},
        {R"([{"name": "a"}, {"name": 5}])", {"monitor 1", "\"name\"", "text"}},
        {R"([{"name": "a", "vendor": "0x10ac"}])", {"monitor 0", "\"vendor\"", "integer"}},
        {R"([{"name": "a", "serial": 1.5}])", {"\"serial\"", "integer"}},
        {R"([{"name": "a", "product": 18446744073709551615}])", {"\"product\"", "between"}},
        {R"([{"name": "a", "capabilities": 7}])", {"\"capabilities\"", "text or null"}},
        {R"([{"name": "a", "values": [[16, 50, 100]]}])", {"\"values\""}},
        {R"([{"name": "a", "values": {"256": [1, 2]}}])", {"\"values.256\"", "0 and 255"}},
        {R"([{"name": "a", "values": {"0x10": [1, 2]}}])", {"\"values.0x10\"", "decimal"}},
        {R"([{"name": "a", "values": {"-1": [1, 2]}}])", {"\"values.-1\""}},
        {R"([{"name": "a", "values": {"16": [1]}}])", {"\"values.16\"", "[current, maximum]"}},
        {R"([{"name": "a", "values": {"16": [1, 65536]}}])", {"\"values.16\"", "65535"}},
        {R"([{"name": "a", "values": {"16": [-1, 100]}}])", {"\"values.16\"", "between"}},
        {R"([{"name": "a", "values": {"16": [true, 100]}}])", {"\"values.16\"", "integer"}},
        {R"([{"name": "a", "colour": "blue"}])", {"\"colour\"", "unknown"}},
        {R"([{"name": "a", "faults": []}])", {"\"faults\"", "object"}},
        {R"([{"name": "a", "faults": {"slient": true}}])", {"\"faults.slient\"", "unknown"}},
        {R"([{"name": "a", "faults": {"silent": 1}}])", {"\"faults.silent\"", "true or false"}},
        {R"([{"name": "a", "faults": {"wrongCodeEchoes": -2}}])", {"\"faults.wrongCodeEchoes\""}},
        {R"([{"name": "a", "faults": {"unsupportedCodes": [300]}}])", {"\"faults.unsupportedCodes\""}},
        {R"([{"name": "a", "faults": {"capabilityFragmentsBeforeSilence": -1}}])",
         {"\"faults.capabilityFragmentsBeforeSilence\""}},
        {R"([{"name": "a", "minPauseMs": -1}])", {"\"minPauseMs\"", "between"}},
        {R"([{"name": "a", "faults": {"minPauseMs": 10.5}}])", {"\"faults.minPauseMs\"", "integer"}},
        {R"([{"name": "a", "checksumVariant": "yes"}])", {"\"checksumVariant\"", "true or false"}},
        {R"([{"name": "a", "ignoresWrites": 16}])", {"\"ignoresWrites\"", "array of VCP codes"}},
        {R"([{"name": "a", "ignoresWrites": [256]}])", {"\"ignoresWrites\""}},
        {R"([{"name": "a", "noReplyAfter": -3}])", {"\"noReplyAfter\""}},
    };
    // The product 18446744073709551615 is 2^64 - 1, which would become -1 if squeezed into a
    // signed 64-bit integer. It has to be reported as out of range and not wrapped.
    for (const auto& row : rows) {
        try {
            parseSimulation(row.json);
            // Reached only when the bad input was accepted. It records the failure and lets the
            // remaining rows run.
            ADD_FAILURE() << "accepted: " << row.json;
        } catch (const SimulationFileError& e) {
            for (const char* m : row.mentions) EXPECT_THAT(e.what(), HasSubstr(m)) << row.json;
        }
    }
}

TEST(SimulationFile, FileErrorsNameTheFile) {
    TempDir dir;
    auto missing = dir.path() / "missing.json";
    try {
        loadSimulationFile(missing);
        ADD_FAILURE() << "missing file accepted";
    } catch (const SimulationFileError& e) {
        EXPECT_THAT(e.what(), HasSubstr(missing.string()));
    }

    auto bad = dir.path() / "bad.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is loaded below.
    std::ofstream(bad) << R"([{"name": "ok"}, {"name": "bad", "values": {"16": [1, 2, 3]}}])";
    try {
        loadSimulationFile(bad);
        ADD_FAILURE() << "bad file accepted";
    } catch (const SimulationFileError& e) {
        // Pins the order of the parts: path, monitor, field. The first monitor is fine, so the
        // index must be 1, and the field is at fault because it holds three numbers instead of
        // two.
        EXPECT_THAT(e.what(), HasSubstr(bad.string() + ": monitor 1: field \"values.16\""));
    }
}

}  // namespace
}  // namespace kestrovane::test
