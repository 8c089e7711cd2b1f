#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/wire.h"

namespace kestrovane {
namespace {

TEST(CommandRoundTrip, EveryOperation) {
    const std::vector<Command> cases = {
        {"state", {}, {}, {}, {}},        {"refresh", {}, {}, {}, true},
        {"refresh", {}, {}, {}, {}},      {"set", "37D8832A-2D66-02CA-B9F7-8F30A301B230", 16, 50, {}},
        {"set", "d", 0x60, 0x0F, {}},     {"macInput", "d", {}, 17, {}},
        {"macVolume", {}, {}, 0, {}},     {"macMute", {}, {}, {}, false},
        {"displaySleep", {}, {}, {}, {}}, {"displayWake", {}, {}, {}, {}},
        {"keepAwake", {}, {}, {}, true},  {"unknownOp", "表示", -1, INT64_MIN, false},
    };
    for (const auto& original : cases) {
        const std::string text = encode(original);
        SCOPED_TRACE(text);
        auto decoded = decodeCommand(text);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, original);
    }
}

TEST(CommandEncode, OmitsAbsentFields) {
    EXPECT_EQ(encode(Command{"state", {}, {}, {}, {}}), R"({"op":"state"})");
    EXPECT_EQ(encode(Command{"set", "d1", 16, 50, {}}), R"({"code":16,"display":"d1","op":"set","value":50})");
}

TEST(CommandDecode, NullAbsentAndUnknownKeys) {
    auto c = decodeCommand(R"({"op":"set","display":null,"code":null,"value":null,"on":null,"later":{"x":1}})");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(*c, (Command{"set", {}, {}, {}, {}}));
}

TEST(CommandDecode, RejectsBadDocuments) {
    const std::vector<std::string> bad = {
        R"({})",
        R"({"display":"d"})",
        R"({"op":null})",
        R"({"op":1})",
        R"({"op":"set","display":5})",
        R"({"op":"set","code":"16"})",
        R"({"op":"set","code":16.0})",
        R"({"op":"set","code":1e1})",
        R"({"op":"set","value":true})",
        R"({"op":"set","value":50.5})",
        R"({"op":"set","value":9223372036854775808})",
        R"({"op":"refresh","on":1})",
        R"({"op":"refresh","on":"true"})",
        R"({"op":"refresh","on":[true]})",
        R"(["op","state"])",
        R"("{\"op\":\"state\"}")",
        R"({"op":"state"} trailing)",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeCommand(text).has_value());
    }
}

DisplayState sampleDisplay() {
    DisplayState d;
    d.id = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
    d.name = "DELL U2720Q";
    d.features = {{16, {}}, {18, {}}, {20, {5, 6, 8, 11}}, {96, {15, 17, 27}}, {98, {}}};
    d.values = {{"16", 70}, {"18", 75}, {"96", 15}};
    d.maxes = {{"16", 100}, {"18", 100}, {"96", 27}};
    d.macInput = 15;
    return d;
}

HostState sampleState() {
    HostState m;
    m.macId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    m.macName = "山田のMac mini";
    m.displays = {sampleDisplay()};
    m.volume = 40;
    m.muted = false;
    m.keepAwake = true;
    m.appVersion = "1.0.0";
    return m;
}

TEST(ReplyRoundTrip, Shapes) {
    HostState noAudio = sampleState();
    noAudio.volume.reset();
    noAudio.muted.reset();
    noAudio.displays.push_back(DisplayState{"empty", "", {}, {}, {}, {}, {}, {}, {}});
    HostState noDisplays = sampleState();
    noDisplays.displays.clear();

    const std::vector<Reply> cases = {
        {true, {}, sampleState()},     {false, "その画面はこの機能に対応していません", sampleState()},
        {false, "不明な操作です", {}}, {true, {}, {}},
        {true, {}, noAudio},           {true, {}, noDisplays},
    };
    for (const auto& original : cases) {
        const std::string text = encode(original);
        SCOPED_TRACE(text);
        auto decoded = decodeReply(text);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, original);
    }
}

TEST(ReplyEncode, FailureWithoutStateHasOkAndMessageOnly) {
    EXPECT_EQ(encode(Reply{false, "失敗しました", {}}), R"({"message":"失敗しました","ok":false})");
    EXPECT_EQ(encode(Reply{true, {}, {}}), R"({"ok":true})");
}

TEST(ReplyEncode, UnreadableVolumeLeavesNoKey) {
    HostState m = sampleState();
    m.volume.reset();
    m.muted.reset();
    m.displays.front().macInput.reset();
    const std::string text = encode(Reply{true, {}, m});
    EXPECT_EQ(text.find("\"volume\""), std::string::npos);
    EXPECT_EQ(text.find("\"muted\""), std::string::npos);
    EXPECT_EQ(text.find("\"macInput\""), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_NE(text.find("\"keepAwake\":true"), std::string::npos);
}

TEST(MacStateEncode, ExactCompactForm) {
    HostState m;
    m.macId = "M";
    m.macName = "Mac";
    m.displays = {DisplayState{
        "d", "モニター", {{16, {}}, {20, {5, 8}}}, {{"16", 50}, {"18", 75}}, {{"16", 100}}, 17, {}, {}, {}}};
    m.volume = 30;
    m.appVersion = "1.2";
    EXPECT_EQ(encode(m),
              R"({"appVersion":"1.2","displays":[{"features":[{"code":16,"values":[]},{"code":20,"values":[5,8]}],)"
              R"("id":"d","macInput":17,"maxes":{"16":100},"name":"モニター","values":{"16":50,"18":75}}],)"
              R"("keepAwake":false,"macId":"M","macName":"Mac","volume":30})");
    auto back = decodeMacState(encode(m));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);

    auto d = decodeDisplayState(encode(m.displays.front()));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, m.displays.front());
}

TEST(ReplyDecode, NullStateAndNullOptionalsMeanAbsent) {
    auto r = decodeReply(R"({"ok":false,"message":null,"state":null})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (Reply{false, {}, {}}));

    auto s =
        decodeReply(R"({"ok":true,"state":{"macId":"M","macName":"N","displays":[{"id":"d","name":"n","features":[],)"
                    R"("values":{},"maxes":{},"macInput":null}],"volume":null,"muted":null,"keepAwake":false,)"
                    R"("appVersion":"1","unknown":[1,2]}})");
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->state.has_value());
    EXPECT_FALSE(s->state->volume.has_value());
    EXPECT_FALSE(s->state->muted.has_value());
    ASSERT_EQ(s->state->displays.size(), 1u);
    EXPECT_FALSE(s->state->displays[0].macInput.has_value());
}

// A good reply with one piece broken at a time: each must fail the whole document.
TEST(ReplyDecode, RejectsAnyBrokenPart) {
    const std::string display =
        R"({"id":"d","name":"n","features":[{"code":16,"values":[]}],"values":{"16":5},"maxes":{"16":100}})";
    const std::string state = R"({"macId":"M","macName":"N","displays":[)" + display +
                              R"(],"volume":5,"muted":true,"keepAwake":false,"appVersion":"1"})";
    ASSERT_TRUE(decodeReply(R"({"ok":true,"state":)" + state + "}").has_value());

    struct Edit {
        const char* from;
        const char* to;
    };
    const Edit edits[] = {
        {R"("macId":"M",)", ""},
        {R"("macId":"M")", R"("macId":1)"},
        {R"("macName":"N",)", ""},
        {R"("displays":[)", R"("displays":null,"x":[)"},
        {R"("volume":5)", R"("volume":5.5)"},
        {R"("volume":5)", R"("volume":"5")"},
        {R"("muted":true)", R"("muted":"yes")"},
        {R"("keepAwake":false,)", ""},
        {R"("keepAwake":false)", R"("keepAwake":null)"},
        {R"("keepAwake":false)", R"("keepAwake":0)"},
        {R"(,"appVersion":"1")", ""},
        {R"("appVersion":"1")", R"("appVersion":1)"},
        {R"("id":"d",)", ""},
        {R"("name":"n")", R"("name":null)"},
        {R"("features":[{"code":16,"values":[]}],)", ""},
        {R"("features":[{"code":16,"values":[]}])", R"("features":{})"},
        {R"({"code":16,"values":[]})", R"({"code":16})"},
        {R"({"code":16,"values":[]})", R"({"code":16,"values":[1.5]})"},
        {R"("values":{"16":5})", R"("values":{"16":5.0})"},
        {R"("values":{"16":5})", R"("values":{"16":"5"})"},
        {R"("values":{"16":5})", R"("values":{"16":null})"},
        {R"("values":{"16":5})", R"("values":[5])"},
        {R"("values":{"16":5},)", ""},
        {R"("maxes":{"16":100})", R"("maxes":{"16":true})"},
        {R"(,"maxes":{"16":100})", ""},
    };
    for (const auto& edit : edits) {
        std::string broken = state;
        auto at = broken.find(edit.from);
        ASSERT_NE(at, std::string::npos) << edit.from;
        broken.replace(at, std::string(edit.from).size(), edit.to);
        const std::string text = R"({"ok":true,"state":)" + broken + "}";
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeReply(text).has_value());
    }

    const std::vector<std::string> bad = {
        R"({})",
        R"({"message":"x"})",
        R"({"ok":"true"})",
        R"({"ok":1})",
        R"({"ok":null})",
        R"({"ok":true,"message":5})",
        R"({"ok":true,"state":5})",
        R"({"ok":true,"state":[]})",
        R"({"ok":true,"state":{}})",
        R"([{"ok":true}])",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeReply(text).has_value());
    }
}

}  // namespace
}  // namespace kestrovane

namespace kestrovane {
namespace {

TEST(SceneWire, NewKeysAreAddedWhereTheyBelongAndOlderTextsStillRead) {
    Command save{"sceneSave", {}, {}, {}, true};
    save.name = "Work";
    EXPECT_EQ(encode(save), R"({"name":"Work","on":true,"op":"sceneSave"})");
    Command rule;
    rule.op = "scheduleAdd";
    rule.name = "Night";
    rule.when = "sunset-30";
    rule.days = 65;
    EXPECT_EQ(encode(rule), R"({"days":65,"name":"Night","op":"scheduleAdd","when":"sunset-30"})");
    EXPECT_EQ(decodeCommand(encode(rule)), rule);
    EXPECT_FALSE(decodeCommand(R"({"op":"sceneApply","name":7})").has_value());

    HostState state;
    state.macId = "M";
    state.scenes = std::vector<std::string>{"Work", "夜"};
    state.schedules = std::vector<ScheduleRuleState>{{"07:30", 62, "Work"}};
    state.nextSchedule = NextScheduleState{1766046600, "Work"};
    const std::string text = encode(state);
    EXPECT_NE(text.find(R"("nextSchedule":{"at":1766046600,"scene":"Work"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("scenes":["Work","夜"])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("schedules":[{"days":62,"scene":"Work","when":"07:30"}])"), std::string::npos) << text;
    EXPECT_EQ(decodeMacState(text), state);
    // A helper from before scenes sends none of them.
    const auto older =
        decodeMacState(R"({"appVersion":"1","displays":[],"keepAwake":false,"macId":"M","macName":"N"})");
    ASSERT_TRUE(older.has_value());
    EXPECT_FALSE(older->scenes.has_value());
    EXPECT_FALSE(older->nextSchedule.has_value());

    Reply reply{true, "つながっていないモニターは飛ばしました", std::nullopt};
    reply.skipped = std::vector<std::string>{"a", "b"};
    EXPECT_EQ(encode(reply), R"({"message":"つながっていないモニターは飛ばしました","ok":true,"skipped":["a","b"]})");
    EXPECT_EQ(decodeReply(encode(reply)), reply);
}

}  // namespace
}  // namespace kestrovane
