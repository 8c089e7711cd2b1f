// What `kestrovane ctl` prints: phone names made safe for a terminal, the pending request with its
// code, and the brightness notification's text.

#include "ctl/ctl_format.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ctl/local_control.h"

namespace kestrovane::ctl {
namespace {

using nlohmann::json;

TEST(CtlFormat, APhonesNameCannotMoveTheCursor) {
    const json answer = {{"ok", true},
                         {"phones", json::array({{{"id", "A1"}, {"name", "Evil\x1b[2J\nPhone"}, {"pairedAt", 0.0}}})}};
    const std::string out = formatAnswer({{"op", "phones"}}, answer);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_NE(out.find("not since the helper started"), std::string::npos);
    EXPECT_NE(out.find("A1"), std::string::npos);
}

TEST(CtlFormat, APhoneThatMustPairAgainSaysWhy) {
    const json answer = {
        {"ok", true},
        {"phones", json::array({{{"id", "A1"}, {"name", "Kept"}, {"pairedAt", 0.0}},
                                {{"id", "B2"}, {"name", "Lost"}, {"pairedAt", 0.0}, {"keyMissing", true}},
                                {{"id", "C3"}, {"name", "Copied"}, {"pairedAt", 0.0}, {"usedElsewhere", true}}})}};
    const std::string out = formatAnswer({{"op", "phones"}}, answer);
    const auto line = [&](const std::string& id) {
        const auto at = out.find(id);
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    EXPECT_EQ(line("A1"), "A1");
    EXPECT_EQ(line("B2"), "B2\t(must pair again)");
    EXPECT_EQ(line("C3"), "C3\t(its pairing was used from elsewhere; must pair again)");
}

TEST(CtlFormat, ThePendingRequestShowsItsCodeEvenWithARefusal) {
    const json pending = {{"id", "p"}, {"name", "Anna"}, {"code", "123456"}};
    EXPECT_NE(formatAnswer({{"op", "pending"}}, {{"ok", true}, {"pending", pending}}).find("code 123 456"),
              std::string::npos);
    const json refused = {{"ok", false}, {"message", "too soon"}, {"pending", pending}};
    EXPECT_NE(formatAnswer({{"op", "decide"}}, refused).find("「Anna」 asks to pair, code 123 456"), std::string::npos);
    EXPECT_EQ(formatAnswer({{"op", "set"}}, {{"ok", false}, {"message", "no"}}), "");
    EXPECT_EQ(formatAnswer({{"op", "pending"}}, {{"ok", true}}), "no pairing request is waiting\n");
}

TEST(CtlFormat, ScenesAreListedAndAnAppliedOneNamesTheMonitorsLeftOut) {
    EXPECT_EQ(formatAnswer({{"op", "scenes"}}, {{"ok", true}, {"scenes", json::array()}}), "no scene is saved\n");
    EXPECT_EQ(formatAnswer({{"op", "scenes"}}, {{"ok", true}, {"scenes", {"Work", "Bad\x1b[2Jname"}}}),
              "Work\nBad\xEF\xBF\xBD[2Jname\n");
    EXPECT_EQ(formatAnswer({{"op", "sceneApply"}}, {{"ok", true}, {"scene", "Work"}}), "applied 「Work」\n");
    EXPECT_EQ(formatAnswer({{"op", "sceneApply"}}, {{"ok", true}, {"scene", "Work"}, {"skipped", {"a", "b"}}}),
              "applied 「Work」\nleft out, not connected: a b\n");
    // A refusal's message goes to standard error only.
    EXPECT_EQ(formatAnswer({{"op", "sceneApply"}}, {{"ok", false}, {"message", "その場面はありません"}}), "");
}

TEST(CtlFormat, GetPrintsTheNumberAndALabel) {
    EXPECT_EQ(formatAnswer({{"op", "get"}}, {{"ok", true}, {"value", 40}, {"max", 100}}), "40\n");
    EXPECT_EQ(formatAnswer({{"op", "get"}}, {{"ok", true}, {"value", 17}, {"label", "HDMI 1"}}), "17 (HDMI 1)\n");
}

TEST(CtlFormat, TheNotificationSaysEachMonitorsShareOfItsMaximum) {
    const json answer = {{"ok", true},
                         {"monitors", json::array({{{"monitor", "a"}, {"name", "Left"}, {"value", 50}},
                                                   {{"monitor", "b"}, {"name", "Right"}, {"value", 191}}})},
                         {"state",
                          {{"displays", json::array({{{"id", "a"}, {"maxes", json::object()}},
                                                     {{"id", "b"}, {"maxes", {{"16", 255}}}}})}}}};
    EXPECT_EQ(LocalControl::levelsText(answer), "Left 50 %\nRight 75 %");
    EXPECT_EQ(LocalControl::levelsText({{"ok", false}, {"message", "no monitor has this control"}}),
              "no monitor has this control");
}

TEST(CtlFormat, TheNextSceneShortcutGoesRoundInSavedOrder) {
    const std::vector<std::string> names = {"Work", "Movie", "Night"};
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", "Work"},         // the first press after a start
        {"Work", "Movie"},    //
        {"Night", "Work"},    // round again after the last
        {"Deleted", "Work"},  // the last one applied is gone
    };
    for (const auto& [last, next] : table) EXPECT_EQ(LocalControl::followingScene(names, last), next) << last;
    EXPECT_EQ(LocalControl::followingScene({"Only"}, "Only"), "Only");
    EXPECT_EQ(LocalControl::followingScene({}, ""), std::nullopt);
}

}  // namespace
}  // namespace kestrovane::ctl
