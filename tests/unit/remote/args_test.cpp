#include <gtest/gtest.h>

#include "remote_args.h"

namespace kestrovane::remote {
namespace {

Invocation parsed(const std::vector<std::string>& args) {
    auto r = parseArguments(args);
    if (auto* e = std::get_if<UsageError>(&r)) ADD_FAILURE() << "usage error: " << e->message;
    return std::get_if<Invocation>(&r) ? std::get<Invocation>(r) : Invocation{};
}

TEST(RemoteUrl, AcceptsPlainWebSocketAddresses) {
    struct Case {
        const char* text;
        WsUrl url;
        const char* canonical;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:49770/", {"127.0.0.1", 49770, "/"}, "ws://127.0.0.1:49770/"},
        {"ws://127.0.0.1:8080", {"127.0.0.1", 8080, "/"}, "ws://127.0.0.1:8080/"},
        {"ws://media-pc.local", {"media-pc.local", 49770, "/"}, "ws://media-pc.local:49770/"},
        {"ws://[::1]:5000/x", {"::1", 5000, "/x"}, "ws://[::1]:5000/x"},
        {"ws://[fe80::1]", {"fe80::1", 49770, "/"}, "ws://[fe80::1]:49770/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = parseUrl(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(*url, c.url);
        EXPECT_EQ(url->text(), c.canonical);
        EXPECT_EQ(parseUrl(url->text()), url) << "the canonical text reads back";
    }
}

TEST(RemoteUrl, RefusesOtherSchemesAndBrokenAuthorities) {
    for (const char* text : {"", "127.0.0.1:49770", "wss://host:1/", "http://host/", "ws://", "ws://:80/",
                             "ws://host:/", "ws://host:0/", "ws://host:65536/", "ws://host:12a/", "ws://::1:80/",
                             "ws://[::1/", "ws://[::1]x/", "ws://user@host/", "ws://host:80/a b"}) {
        EXPECT_FALSE(parseUrl(text)) << text;
    }
}

TEST(RemoteArgs, BuildsTheCommandOfEachVerb) {
    struct Case {
        std::vector<std::string> args;
        Command command;
    };
    const Case cases[] = {
        {{"state"}, {"state", {}, {}, {}, {}}},
        {{"refresh"}, {"refresh", {}, {}, {}, false}},
        {{"refresh", "--full"}, {"refresh", {}, {}, {}, true}},
        {{"set", "D1", "16", "40"}, {"set", "D1", 16, 40, {}}},
        {{"set", "D1", "0x60", "0x0F"}, {"set", "D1", 0x60, 0x0F, {}}},
        {{"set", "D1", "colorPreset", "5"}, {"set", "D1", 0x14, 5, {}}},
        {{"input", "D2", "17"}, {"macInput", "D2", {}, 17, {}}},
        {{"volume", "0"}, {"macVolume", {}, {}, 0, {}}},
        {{"volume", "100"}, {"macVolume", {}, {}, 100, {}}},
        {{"mute", "on"}, {"macMute", {}, {}, {}, true}},
        {{"mute", "off"}, {"macMute", {}, {}, {}, false}},
        {{"sleep"}, {"displaySleep", {}, {}, {}, {}}},
        {{"wake"}, {"displayWake", {}, {}, {}, {}}},
        {{"keep-awake", "on"}, {"keepAwake", {}, {}, {}, true}},
        {{"keep-awake", "off"}, {"keepAwake", {}, {}, {}, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
        const auto inv = parsed(c.args);
        EXPECT_EQ(inv.verb, Verb::signedCommand);
        EXPECT_EQ(inv.command, c.command);
    }
}

TEST(RemoteArgs, ScenesAndAllMonitors) {
    struct Case {
        std::vector<std::string> args;
        Command command;
        bool namesOnly;
    };
    auto named = [](const char* op, const char* name, std::optional<bool> on = {}) {
        Command c{op, {}, {}, {}, on};
        c.name = name;
        return c;
    };
    auto renamed = [&named](const char* from, const char* to) {
        Command c = named("sceneRename", from);
        c.to = to;
        return c;
    };
    const Case cases[] = {
        {{"scene", "list"}, {"state", {}, {}, {}, {}}, true},
        {{"scene", "apply", "Work"}, named("sceneApply", "Work"), false},
        {{"scene", "save", "Night Time"}, named("sceneSave", "Night Time", false), false},
        {{"scene", "save", "--inputs", "Work"}, named("sceneSave", "Work", true), false},
        {{"scene", "delete", "Work"}, named("sceneDelete", "Work"), false},
        {{"scene", "rename", "Work", "Office"}, renamed("Work", "Office"), false},
        {{"all", "brightness", "40"}, {"setAll", {}, 16, 40, {}}, false},
        {{"all", "contrast", "0"}, {"setAll", {}, 18, 0, {}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        const auto inv = parsed(c.args);
        EXPECT_EQ(inv.verb, Verb::signedCommand);
        EXPECT_EQ(inv.command, c.command);
        EXPECT_EQ(inv.sceneNamesOnly, c.namesOnly);
    }
}

TEST(RemoteArgs, OptionsMayStandAnywhere) {
    const auto inv = parsed(
        {"--json", "set", "--url", "ws://10.0.0.5:1234/", "D1", "--timeout=2.5", "16", "--data-dir", "/tmp/x", "40"});
    EXPECT_TRUE(inv.json);
    ASSERT_TRUE(inv.url);
    EXPECT_EQ(inv.url->port, 1234);
    EXPECT_EQ(inv.timeout, 2.5);
    EXPECT_EQ(inv.dataDir, std::filesystem::path("/tmp/x"));
    EXPECT_EQ(inv.command, (Command{"set", "D1", 16, 40, {}}));

    // After "--" everything is an operand, so a negative value or a display id starting with dashes passes.
    EXPECT_EQ(parsed({"set", "--", "--odd-id", "16", "-1"}).command, (Command{"set", "--odd-id", 16, -1, {}}));
}

TEST(RemoteArgs, PairAndDiscover) {
    const auto pair = parsed({"pair", "ws://127.0.0.1:49770/", "--name", "desk", "--timeout", "5"});
    EXPECT_EQ(pair.verb, Verb::pair);
    EXPECT_EQ(pair.url, (WsUrl{"127.0.0.1", 49770, "/"}));
    EXPECT_EQ(pair.name, "desk");
    EXPECT_EQ(pair.timeout, 5.0);

    const auto discover = parsed({"discover", "--timeout", "0.5"});
    EXPECT_EQ(discover.verb, Verb::discover);
    EXPECT_EQ(discover.timeout, 0.5);

    EXPECT_EQ(parsed({"--help"}).verb, Verb::help);
    EXPECT_EQ(parsed({"set", "-h"}).verb, Verb::help);
    EXPECT_EQ(parsed({"help"}).verb, Verb::help);
}

TEST(RemoteArgs, RefusesWrongCommandLines) {
    struct Case {
        std::vector<std::string> args;
        const char* mentions;
    };
    const Case cases[] = {
        {{}, "no command"},
        {{"frobnicate"}, "unknown command"},
        {{"state", "extra"}, "too many"},
        {{"set", "D1", "16"}, "missing operand"},
        {{"set", "D1", "sixteen", "40"}, "not a VCP code"},
        {{"set", "D1", "256", "40"}, "not a VCP code"},
        {{"set", "D1", "16", "4O"}, "not an integer"},
        {{"set", "", "16", "40"}, "empty"},
        {{"input", "D1", "1.5"}, "not an integer"},
        {{"volume", "101"}, "0 to 100"},
        {{"volume", "-1"}, "0 to 100"},
        {{"mute", "yes"}, "on or off"},
        {{"keep-awake"}, "missing operand"},
        {{"pair"}, "missing operand"},
        {{"pair", "http://127.0.0.1/"}, "not a ws:// address"},
        {{"state", "--url", "127.0.0.1:5"}, "not a ws:// address"},
        {{"state", "--url"}, "needs a value"},
        {{"state", "--timeout", "0"}, "seconds above 0"},
        {{"state", "--timeout", "soon"}, "seconds above 0"},
        {{"state", "--full"}, "does not apply"},
        {{"scene"}, "missing operand"},
        {{"scene", "apply"}, "missing operand"},
        {{"scene", "list", "Work"}, "too many"},
        {{"scene", "rename", "Work"}, "missing operand"},
        {{"scene", "rename", "Work", "A", "B"}, "too many"},
        {{"scene", "rename", "Work", " "}, "empty"},
        {{"scene", "fly", "Work"}, "unknown scene command"},
        {{"scene", "apply", "Work", "--inputs"}, "does not apply"},
        {{"scene", "save", " "}, "empty"},
        {{"all", "volume", "5"}, "brightness or contrast"},
        {{"all", "brightness", "101"}, "0 to 100"},
        {{"all", "brightness"}, "missing operand"},
        {{"state", "--name", "x"}, "does not apply"},
        {{"pair", "ws://h/", "--json"}, "does not apply"},
        {{"discover", "--url", "ws://h/"}, "does not apply"},
        {{"state", "--json=yes"}, "takes no value"},
        {{"state", "--verbose"}, "unknown option"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const auto r = parseArguments(c.args);
        const auto* e = std::get_if<UsageError>(&r);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->message.find(c.mentions), std::string::npos) << e->message;
    }
}

TEST(RemoteArgs, IntegersAreWholeDecimalOrHex) {
    EXPECT_EQ(parseInteger("0"), 0);
    EXPECT_EQ(parseInteger("-12"), -12);
    EXPECT_EQ(parseInteger("0x1B"), 0x1B);
    EXPECT_EQ(parseInteger("0X0f12"), 0x0F12);
    for (const char* bad : {"", "-", "0x", "+5", "--5", "5 ", " 5", "1e3", "0x-1", "99999999999999999999"}) {
        EXPECT_FALSE(parseInteger(bad)) << bad;
    }
}

}  // namespace
}  // namespace kestrovane::remote
