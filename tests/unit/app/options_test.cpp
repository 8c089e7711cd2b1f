#include <gtest/gtest.h>

#include "app/options.h"

namespace kestrovane {
namespace {

TEST(Options, AcceptsEveryOption) {
    const auto r = parseOptions({"--headless", "--data-dir", "/tmp/kv", "--port", "0", "--simulate", "m.json"});
    ASSERT_TRUE(r.options) << r.error;
    EXPECT_TRUE(r.options->headless);
    EXPECT_EQ(r.options->dataDir, std::filesystem::path("/tmp/kv"));
    EXPECT_EQ(r.options->port, 0);
    EXPECT_EQ(r.options->simulate, std::filesystem::path("m.json"));
    EXPECT_FALSE(parseOptions({}).options->port.has_value());
    EXPECT_EQ(parseOptions({"--port", "65535"}).options->port, 65535);
    EXPECT_FALSE(parseOptions({}).options->fixedDdcPace);
    EXPECT_TRUE(parseOptions({"--ddc-pace=fixed"}).options->fixedDdcPace);
}

TEST(Options, RefusesBadInputWithAReason) {
    const std::vector<std::vector<std::string>> bad = {
        {"--port"},     {"--port", "65536"}, {"--port", "-1"},    {"--port", "12ab"},
        {"--port", ""}, {"--data-dir"},      {"--simulate"},      {"--frobnicate"},
        {"headless"},   {"--ddc-pace"},      {"--ddc-pace=fast"}, {"--ddc-pace", "fixed"},
    };
    for (const auto& args : bad) {
        const auto r = parseOptions(args);
        EXPECT_FALSE(r.options.has_value()) << args[0];
        EXPECT_FALSE(r.error.empty()) << args[0];
    }
}

}  // namespace
}  // namespace kestrovane
