#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/wire.h"

namespace kestrovane {
namespace {

TEST(WireConstants, ServiceTypeAndVersion) {
    EXPECT_EQ(Wire::serviceType, "_kestrovane._tcp");
    EXPECT_EQ(Wire::version, 1);
}

Envelope make(std::string type, void (*fill)(Envelope&)) {
    Envelope e(std::move(type));
    fill(e);
    return e;
}

// Every envelope the two sides exchange survives encode then decode unchanged.
TEST(EnvelopeRoundTrip, EachMessageShape) {
    const std::vector<Envelope> cases = {
        Envelope("hello"),
        make("hello", [](Envelope& e) { e.deviceId = "A1B2-phone"; }),
        make("hello",
             [](Envelope& e) {
                 e.macId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
                 e.macName = "山田のMacBook Pro";
                 e.ok = false;
             }),
        make("pairRequest",
             [](Envelope& e) {
                 e.deviceId = "phone-1";
                 e.deviceName = "花子のiPhone";
                 e.pub = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";
             }),
        make("pairChallenge",
             [](Envelope& e) {
                 e.macId = "M";
                 e.macName = "Mac";
                 e.pub = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
             }),
        make("pairResult",
             [](Envelope& e) {
                 e.ok = true;
                 e.macId = "M";
                 e.macName = "Mac";
                 e.mac = "c2lnbmF0dXJl";
             }),
        make("pairResult",
             [](Envelope& e) {
                 e.ok = false;
                 e.message = "ペアリングが拒否されました";
             }),
        make("req",
             [](Envelope& e) {
                 e.deviceId = "phone-1";
                 e.id = "r-42";
                 e.ts = 1717171717;
                 e.nonce = "n0nce/+=";
                 e.body = R"({"op":"set","display":"d1","code":16,"value":50})";
                 e.mac = "bWFj";
             }),
        make("res",
             [](Envelope& e) {
                 e.id = "r-42";
                 e.body = R"({"ok":true})";
                 e.mac = "bWFj";
             }),
        make("error",
             [](Envelope& e) {
                 e.id = "r-43";
                 e.message = "署名が正しくありません";
             }),
        make("req", [](Envelope& e) { e.ts = -1; }),
        make("req", [](Envelope& e) { e.ts = INT64_MAX; }),
        make("req", [](Envelope& e) { e.ts = INT64_MIN; }),
        make("", [](Envelope&) {}),
    };
    for (const auto& original : cases) {
        const std::string text = encode(original);
        SCOPED_TRACE(text);
        auto decoded = decodeEnvelope(text);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, original);
    }
}

TEST(EnvelopeEncode, CompactWithoutNullsAndWithUtf8Text) {
    Envelope e("error");
    e.message = "画面が見つかりません";
    EXPECT_EQ(encode(e), R"({"message":"画面が見つかりません","type":"error"})");

    EXPECT_EQ(encode(Envelope("hello")), R"({"type":"hello"})");

    Envelope full("req");
    full.deviceId = "d";
    full.ok = true;
    full.ts = 5;
    const std::string text = encode(full);
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

// The signature covers the body as carried, so the body must come back byte for byte whatever it holds.
TEST(EnvelopeBody, SurvivesRoundTripByteForByte) {
    const std::vector<std::string> bodies = {
        R"({"op":"state"})",
        "{\"op\":\"set\",\n  \"display\": \"a/b\\\\c\"}\r\n",
        "quotes \" and backslashes \\ and slashes / // \\/",
        "tabs\tand\bcontrol\x01\x1f chars",
        "日本語のテキスト、絵文字 😀 and U+2028 \u2028 U+2029 \u2029",
        std::string("embedded\0nul", 12),
        "",
        "   leading and trailing spaces   ",
    };
    for (const auto& body : bodies) {
        Envelope e("req");
        e.body = body;
        const std::string text = encode(e);
        SCOPED_TRACE(text);
        auto decoded = decodeEnvelope(text);
        ASSERT_TRUE(decoded.has_value());
        ASSERT_TRUE(decoded->body.has_value());
        EXPECT_EQ(*decoded->body, body);
    }
}

TEST(EnvelopeBody, EscapesWrittenByOtherEncodersAreUnescaped) {
    // Another writer may escape "/" and non-ASCII; the carried string is what counts.
    auto e = decodeEnvelope(R"({"type":"res","body":"{\"a\":\"x\/y \u65e5\"}"})");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->body, "{\"a\":\"x/y 日\"}");
}

TEST(EnvelopeDecode, TypeAloneLeavesEverythingElseAbsent) {
    auto e = decodeEnvelope(R"({"type":"hello"})");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, Envelope("hello"));
    EXPECT_FALSE(e->deviceId.has_value());
    EXPECT_FALSE(e->ok.has_value());
    EXPECT_FALSE(e->ts.has_value());
}

TEST(EnvelopeDecode, NullMeansAbsent) {
    auto e = decodeEnvelope(
        R"({"type":"req","deviceId":null,"deviceName":null,"macId":null,"macName":null,"pub":null,"ok":null,)"
        R"("id":null,"ts":null,"nonce":null,"body":null,"mac":null,"message":null})");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, Envelope("req"));
}

TEST(EnvelopeDecode, UnknownKeysAndKeyOrderDoNotMatter) {
    auto e =
        decodeEnvelope(R"({"extra":{"nested":[1,2,{"x":null}]},"ts":7,"Type":5,"type":"req","future":1.5,"ok":true})");
    ASSERT_TRUE(e.has_value());
    Envelope expected("req");
    expected.ts = 7;
    expected.ok = true;
    EXPECT_EQ(*e, expected);

    // Arbitrarily deep junk under an unknown key is ignored without exhausting the stack.
    std::string deep = R"({"type":"hello","junk":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
    auto d = decodeEnvelope(deep);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, Envelope("hello"));
}

TEST(EnvelopeDecode, IntegerRangeOfTs) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ts;  // nullopt: the document must not decode
    };
    const Case cases[] = {
        {R"({"type":"req","ts":0})", 0},
        {R"({"type":"req","ts":-0})", 0},
        {R"({"type":"req","ts":-1})", -1},
        {R"({"type":"req","ts":9223372036854775807})", INT64_MAX},
        {R"({"type":"req","ts":-9223372036854775808})", INT64_MIN},
        {R"({"type":"req","ts":9223372036854775808})", std::nullopt},
        {R"({"type":"req","ts":18446744073709551615})", std::nullopt},
        {R"({"type":"req","ts":18446744073709551616})", std::nullopt},
        {R"({"type":"req","ts":-9223372036854775809})", std::nullopt},
        {R"({"type":"req","ts":1.5})", std::nullopt},
        {R"({"type":"req","ts":1.0})", std::nullopt},
        {R"({"type":"req","ts":1e3})", std::nullopt},
        {R"({"type":"req","ts":1E3})", std::nullopt},
        {R"({"type":"req","ts":"1"})", std::nullopt},
        {R"({"type":"req","ts":true})", std::nullopt},
        {R"({"type":"req","ts":[1]})", std::nullopt},
        {R"({"type":"req","ts":{}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto e = decodeEnvelope(c.text);
        if (c.ts) {
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->ts, c.ts);
        } else {
            EXPECT_FALSE(e.has_value());
        }
    }
}

// Documents that must fail as a whole.
TEST(EnvelopeDecode, RejectsBadDocuments) {
    const std::vector<std::string> bad = {
        "",
        " ",
        "{}",
        R"({"deviceId":"x"})",
        R"({"type":null})",
        R"({"type":5})",
        R"({"type":true})",
        R"({"type":["req"]})",
        R"({"type":{"v":"req"}})",
        R"({"type":"req","ok":"true"})",
        R"({"type":"req","ok":1})",
        R"({"type":"req","ok":0})",
        R"({"type":"req","body":3})",
        R"({"type":"req","body":{"op":"state"}})",
        R"({"type":"req","deviceId":12})",
        R"({"type":"req","mac":false})",
        R"({"type":"req","message":["a"]})",
        R"([{"type":"hello"}])",
        "5",
        R"("hello")",
        "null",
        "true",
        R"({"type":"hello"})"
        "x",
        R"({"type":"hello"}{})",
        R"({"type":"hello"},)",
        std::string(R"({"type":"hello"})") + '\0',
        std::string(R"({"type":"hello"})") + '\0' + "garbage",
        R"({"type":"hello")",
        R"({"type":"hello",})",
        R"({'type':'hello'})",
        R"({type:"hello"})",
        "{\"type\":\"hel\nlo\"}",
        std::string(100000, '['),
        std::string(50000, '{'),
        R"({"type":"hello","x":)" + std::string(5000, '[') + "}",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_FALSE(decodeEnvelope(text).has_value());
    }
}

TEST(EnvelopeDecode, AcceptsSurroundingWhitespace) {
    auto e = decodeEnvelope(" \t\r\n{ \"type\" : \"hello\" ,\n \"ok\" : false }\n ");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->type, "hello");
    EXPECT_EQ(e->ok, false);
}

TEST(EnvelopeDecode, RejectsInvalidUtf8) {
    const std::vector<std::string> bad = {
        "{\"type\":\"\xff\"}",                  // never valid in UTF-8
        "{\"type\":\"\xc0\xaf\"}",              // overlong "/"
        "{\"type\":\"\xe6\x97\"}",              // truncated three-byte sequence
        "{\"type\":\"\xed\xa0\x80\"}",          // encoded surrogate
        "{\"type\":\"\xf4\x90\x80\x80\"}",      // beyond U+10FFFF
        "{\"type\":\"ok\",\"body\":\"\x80\"}",  // stray continuation byte in an optional field
        R"({"type":"\ud800"})",                 // lone high surrogate escape
        R"({"type":"\udc00x"})",                // lone low surrogate escape
        "{\"type\":\"hello\"}\xff",             // junk byte after the object
        "\xff{\"type\":\"hello\"}",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(decodeEnvelope(text).has_value());
    }
    // A proper surrogate pair is fine.
    auto e = decodeEnvelope(R"({"type":"\ud83d\ude00"})");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->type, "😀");
}

// Strings that reach the encoder with bad bytes must not bring the process down; the bad bytes are replaced.
TEST(EnvelopeEncode, InvalidUtf8IsReplacedNotThrown) {
    Envelope e("error");
    e.message = "bad \xff byte and \xe6\x97 truncated";
    std::string text;
    ASSERT_NO_THROW(text = encode(e));
    auto decoded = decodeEnvelope(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->message, "bad \xef\xbf\xbd byte and \xef\xbf\xbd truncated");
}

}  // namespace
}  // namespace kestrovane
