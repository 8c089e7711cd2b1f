#include <gtest/gtest.h>

#include "protocol/error_texts.h"
#include "remote_format.h"

namespace kestrovane::remote {
namespace {

HostState sampleState() {
    DisplayState dell;
    dell.id = "10AC-A0B8-3130AA53";
    dell.name = "DELL U2415";
    dell.values = {{"16", 40}, {"18", 75}, {"20", 5}, {"96", 0x010F}, {"214", 1}};
    dell.maxes = {{"16", 100}, {"18", 100}, {"20", 12}, {"96", 18}, {"214", 5}};
    dell.macInput = 0x11;
    DisplayState len;
    len.id = "30AE-61CE-01010101";
    len.name = "LEN T24i-10";
    len.values = {{"220", 3}, {"142", 9}};
    len.maxes = {{"220", 6}, {"18", 80}};
    HostState s;
    s.macId = "8C1F64A2-0000-4000-8000-000000000001";
    s.macName = "media-pc";
    s.displays = {dell, len};
    s.volume = 35;
    s.muted = false;
    s.keepAwake = true;
    s.appVersion = "1.0.0";
    return s;
}

TEST(RemoteFormat, StateNamesCodesAndLabelsValues) {
    EXPECT_EQ(formatState(sampleState()),
              "computer: media-pc (8C1F64A2-0000-4000-8000-000000000001)\n"
              "display: DELL U2415 (10AC-A0B8-3130AA53)\n"
              "  brightness: 40 (max 100)\n"
              "  contrast: 75 (max 100)\n"
              "  colorPreset: 5 (6500K) (max 12)\n"
              "  input: 271 (DisplayPort 1) (max 18)\n"
              "  power: 1 (max 5)\n"
              "  macInput: 17 (HDMI 1)\n"
              "display: LEN T24i-10 (30AE-61CE-01010101)\n"
              "  contrast: - (max 80)\n"
              "  0x8E: 9\n"
              "  pictureMode: 3 (映画) (max 6)\n"
              "volume: 35\n"
              "muted: no\n"
              "keep-awake: on\n"
              "version: 1.0.0\n");
}

TEST(RemoteFormat, StateWithoutDisplaysOrAudio) {
    HostState s;
    s.macId = "M";
    s.macName = "Mac";
    s.appVersion = "1.0";
    EXPECT_EQ(formatState(s),
              "computer: Mac (M)\ndisplays: none\nvolume: unknown\nmuted: unknown\nkeep-awake: off\nversion: 1.0\n");
}

TEST(RemoteFormat, ReplyLeadsWithOkOrTheHelpersMessage) {
    Reply ok{true, {}, sampleState()};
    EXPECT_EQ(formatReply(ok), "ok\n" + formatState(sampleState()));
    Reply failed{false, ErrorText::kMonitorNotFound, sampleState()};
    EXPECT_EQ(formatReply(failed), "モニターが見つかりません\n" + formatState(sampleState()));
    EXPECT_EQ(formatReply(Reply{false, {}, {}}), "failed\n");
}

// For a reader who is not Japanese: the helper's text as it came with its English beside it, and
// the labels in English.
TEST(RemoteFormat, EnglishBesideTheHelpersJapanese) {
    HostState s = sampleState();
    s.displays[0].values["96"] = 0x0C;
    const std::string english = formatState(s, Language::English);
    EXPECT_NE(english.find("  input: 12 (Input 0C) (max 18)\n"), std::string::npos) << english;
    EXPECT_NE(english.find("  pictureMode: 3 (Movie) (max 6)\n"), std::string::npos) << english;
    EXPECT_NE(formatState(s, Language::Japanese).find("  input: 12 (入力 0C) (max 18)\n"), std::string::npos);

    Reply failed{false, ErrorText::kMonitorNotFound, s};
    EXPECT_EQ(formatReply(failed, Language::English), "モニターが見つかりません (Monitor not found)\n" + english);
    EXPECT_EQ(formatReply(failed, Language::Japanese),
              "モニターが見つかりません\n" + formatState(s, Language::Japanese));
}

TEST(RemoteFormat, ServicesListedOnceEach) {
    FoundService a{"media-pc", "media-pc.local", "127.0.0.1", 49770, parseTxt({"v=1", "id=ABC"})};
    FoundService v6{"media-pc", "media-pc.local", "::1", 49770, parseTxt({"v=1", "id=ABC"})};
    FoundService b{"desk", "desk.local", "127.0.0.2", 50000, parseTxt({"id=DEF", "flag"})};
    EXPECT_EQ(formatServices({a, b, a, v6}),
              "desk\tws://127.0.0.2:50000/\tdesk.local\tid=DEF\tv=?\n"
              "media-pc\tws://127.0.0.1:49770/\tmedia-pc.local\tid=ABC\tv=1\n"
              "media-pc\tws://[::1]:49770/\tmedia-pc.local\tid=ABC\tv=1\n");
    EXPECT_EQ(formatServices({}), "");
}

TEST(RemoteFormat, TxtEntries) {
    const auto txt = parseTxt({"id=A=B", "v=1", "v=2", "flag", "=x"});
    EXPECT_EQ(txt, (std::map<std::string, std::string>{{"id", "A=B"}, {"v", "1"}, {"flag", ""}}));
}

}  // namespace
}  // namespace kestrovane::remote
