// The command line of `kestrovane ctl`: what each accepted line asks the helper, and which lines
// are refused before anything is sent.

#include "ctl/ctl_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrovane::ctl {
namespace {

using nlohmann::json;

struct Accepted {
    std::vector<std::string> args;
    json request;
};

TEST(CtlArgs, AcceptedLinesBecomeTheseRequests) {
    const std::vector<Accepted> table = {
        {{"phones"}, {{"op", "phones"}}},
        {{"phones", "remove", "Kitchen tablet"}, {{"op", "phonesRemove"}, {"phone", "Kitchen tablet"}}},
        {{"pending"}, {{"op", "pending"}}},
        {{"approve", "123456"}, {{"op", "decide"}, {"approve", true}, {"code", "123456"}}},
        // The code as the phone shows it, in two groups.
        {{"approve", "123", "456"}, {{"op", "decide"}, {"approve", true}, {"code", "123456"}}},
        {{"refuse"}, {{"op", "decide"}, {"approve", false}}},
        {{"monitors"}, {{"op", "monitors"}}},
        {{"get", "1", "brightness"}, {{"op", "get"}, {"monitor", "1"}, {"control", 16}}},
        {{"set", "Dell", "contrast", "70"},
         {{"op", "set"}, {"monitor", "Dell"}, {"control", 18}, {"value", {{"to", 70}}}}},
        // Steps: a leading minus is an operand, not an option.
        {{"set", "1", "brightness", "+10"},
         {{"op", "set"}, {"monitor", "1"}, {"control", 16}, {"value", {{"by", 10}}}}},
        {{"set", "1", "brightness", "-10"},
         {{"op", "set"}, {"monitor", "1"}, {"control", 16}, {"value", {{"by", -10}}}}},
        {{"set", "1", "input", "HDMI-1"},
         {{"op", "set"}, {"monitor", "1"}, {"control", 96}, {"value", {{"label", "HDMI-1"}}}}},
        {{"set", "1", "0x62", "0x20"}, {{"op", "set"}, {"monitor", "1"}, {"control", 98}, {"value", {{"to", 32}}}}},
        {{"set", "1", "picture-mode", "5"},
         {{"op", "set"}, {"monitor", "1"}, {"control", 220}, {"value", {{"to", 5}}}}},
        {{"all", "brightness", "50"}, {{"op", "all"}, {"control", 16}, {"value", {{"to", 50}}}}},
        {{"all", "brightness", "-5"}, {{"op", "all"}, {"control", 16}, {"value", {{"by", -5}}}}},
        {{"scene", "list"}, {{"op", "scenes"}}},
        // A name of several words is one operand, as the shell quotes it.
        {{"scene", "apply", "Movie night"}, {{"op", "sceneApply"}, {"name", "Movie night"}}},
        {{"refresh"}, {{"op", "refresh"}, {"full", false}}},
        {{"refresh", "--full"}, {{"op", "refresh"}, {"full", true}}},
        {{"--json", "status", "--data-dir", "/tmp/x"}, {{"op", "status"}}},
    };
    for (const auto& row : table) {
        const auto parsed = parseArguments(row.args);
        const auto* inv = std::get_if<Invocation>(&parsed);
        ASSERT_NE(inv, nullptr) << row.args.front() << ": " << std::get<UsageError>(parsed).message;
        EXPECT_FALSE(inv->help);
        EXPECT_EQ(inv->request, row.request) << inv->request.dump();
    }
}

TEST(CtlArgs, OptionsAreTakenAnywhere) {
    const auto parsed = parseArguments({"status", "--json", "--timeout", "2.5", "--data-dir", "/run/kv"});
    const auto& inv = std::get<Invocation>(parsed);
    EXPECT_TRUE(inv.json);
    EXPECT_DOUBLE_EQ(inv.timeout, 2.5);
    EXPECT_EQ(inv.dataDir, std::filesystem::path("/run/kv"));
}

TEST(CtlArgs, WrongLinesAreRefusedWithAReason) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
        {{"frobnicate"}, "unknown command"},
        {{"set", "1", "brightness"}, "wrong number of operands"},
        {{"set", "1", "warmth", "5"}, "unknown control"},
        {{"set", "1", "brightness", "70000"}, "a value is a number"},
        {{"set", "1", "brightness", "+"}, "a value is a number"},
        {{"get", "1", "0x100"}, "unknown control"},
        {{"approve"}, "wrong number of operands"},
        {{"approve", "12345"}, "six digits"},
        {{"approve", "12a456"}, "six digits"},
        {{"refuse", "1234567"}, "six digits"},
        {{"all", "brightness", "150"}, "percentage"},
        {{"scene"}, "wrong number of operands"},
        {{"scene", "apply"}, "unknown scene command"},
        {{"scene", "list", "Work"}, "unknown scene command"},
        {{"scene", "save", "Work"}, "unknown scene command"},
        {{"all", "brightness", "HDMI"}, "percentage"},
        {{"phones", "forget", "x"}, "unknown phones command"},
        {{"status", "--full"}, "--full belongs to refresh"},
        {{"status", "--verbose"}, "unknown option"},
        {{"status", "--timeout", "0"}, "--timeout"},
        {{"status", "--data-dir"}, "--data-dir"},
    };
    for (const auto& [args, why] : table) {
        const auto parsed = parseArguments(args);
        const auto* error = std::get_if<UsageError>(&parsed);
        ASSERT_NE(error, nullptr) << args.front();
        EXPECT_NE(error->message.find(why), std::string::npos) << error->message;
    }
}

TEST(CtlArgs, NoCommandOrHelpShowsTheUsage) {
    EXPECT_TRUE(std::get<Invocation>(parseArguments({})).help);
    EXPECT_TRUE(std::get<Invocation>(parseArguments({"help"})).help);
    EXPECT_TRUE(std::get<Invocation>(parseArguments({"--help"})).help);
}

}  // namespace
}  // namespace kestrovane::ctl
