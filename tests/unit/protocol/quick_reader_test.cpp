// Envelopes and commands are read by a quick reader for flat objects, with the full JSON parser
// behind it for everything else. Whatever the text, the outcome must be the full parser's.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/json_read.h"
#include "protocol/wire.h"

namespace kestrovane {
namespace {

std::optional<Envelope> fullEnvelope(std::string_view text) {
    auto json = json_read::parse(text);
    return json ? envelopeFromJson(*json) : std::nullopt;
}

std::optional<Command> fullCommand(std::string_view text) {
    auto json = json_read::parse(text);
    return json ? commandFromJson(*json) : std::nullopt;
}

void expectSameAsFullParser(const std::string& text) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(decodeEnvelope(text), fullEnvelope(text));
    EXPECT_EQ(decodeCommand(text), fullCommand(text));
}

TEST(QuickReader, TableOfEdgesAgreesWithTheFullParser) {
    const std::string cases[] = {
        R"({"type":"req","id":"a","ts":1717171717,"nonce":"bm9uY2U=","body":"{\"op\":\"state\"}","mac":"x"})",
        R"({"op":"set","display":"d1","code":16,"value":50})",
        R"(  {"type" : "hello" , "ok" : true }  )",
        "\t{\n\"type\"\r:\"x\"}\n",
        R"({})",
        R"({"type":null})",
        R"({"type":"x","ok":null,"ts":null,"id":null})",
        R"({"op":"x","code":null,"on":false})",
        R"({"type":1})",
        R"({"type":"x","ts":"1"})",
        R"({"type":"x","ts":1.0})",
        R"({"type":"x","ts":1e3})",
        R"({"type":"x","ts":-0})",
        R"({"type":"x","ts":01})",
        R"({"type":"x","ts":-})",
        R"({"type":"x","ts":999999999999999999})",
        R"({"type":"x","ts":9223372036854775807})",
        R"({"type":"x","ts":9223372036854775808})",
        R"({"type":"x","ts":-9223372036854775808})",
        R"({"type":"x","ts":-9223372036854775809})",
        R"({"type":"x","ok":"true"})",
        R"({"type":"x","ok":tru})",
        R"({"type":"x","ok":True})",
        R"({"type":"a","type":"b"})",
        R"({"type":"a","type":null})",
        R"({"op":"a","op":"b","code":1,"code":"x"})",
        R"({"extra":"x","extra":[1,{"a":2}],"type":"y"})",
        R"({"type":"x","nested":{"a":1}})",
        R"({"type":"x","list":[]})",
        R"({"type":"x",})",
        R"({"type":"x"} x)",
        R"({"type":"x"}})",
        R"({"type" "x"})",
        R"({type:"x"})",
        R"({"type":'x'})",
        R"(["type","x"])",
        R"("type")",
        "",
        " ",
        "{",
        R"({"type":"x)",
        R"({"type":"\"\\\/\b\f\n\r\t"})",
        R"({"type":"\u0041\u00e9\u5c71"})",
        R"({"type":"\ud83d\ude00"})",
        R"({"type":"\ud83d"})",
        R"({"type":"\x"})",
        R"({"type":"山田のMac"})",
        "{\"type\":\"a\x01\"}",
        "{\"type\":\"a\x7f\"}",
        std::string("{\"type\":\"a\0b\"}", 13),
        std::string("{\"type\":\"a\"}\0", 13),
        "{\"type\":\"\xC3\x28\"}",
        "{\"type\":\"\xED\xA0\x80\"}",
        "{\"type\":\"\xF4\x90\x80\x80\"}",
        "{\"type\":\"\xE0\x80\xAF\"}",
        "{\"type\":\"\xF0\x9F\x96\xA5\"}",
        "\xEF\xBB\xBF{\"type\":\"bom\"}",
        "{\"\xC3\x28\":1,\"type\":\"x\"}",
    };
    for (const auto& text : cases) expectSameAsFullParser(text);
}

// Long strings are scanned sixteen bytes at a time: each byte that matters, wherever it falls
// across those blocks, and the string's end right after a block.
TEST(QuickReader, BytesThatMatterAgreeWithTheFullParserAnywhereInALongString) {
    const std::string pieces[] = {"\"",   "\\",   "\\\"",     "\\n",  "\\/",      "\\u0041",          "\x01",
                                  "\x1f", "\x7f", "\xC3\xA9", "\xC3", "\xE5\xB1", "\xF0\x9F\x96\xA5", "\xC0\x80",
                                  " ",    ""};
    const std::string plain(48, 'p');
    for (const auto& piece : pieces) {
        for (std::size_t at = 0; at <= 40; ++at) {
            const std::string value = plain.substr(0, at) + piece + plain.substr(at);
            expectSameAsFullParser(R"({"type":")" + value + R"(","id":")" + value + R"("})");
            expectSameAsFullParser(R"({"op":")" + plain.substr(0, at) + R"("})" + piece);
        }
    }
}

// Valid records, encoded, then cut and mutated with the bytes that matter to JSON.
TEST(QuickReader, MutatedTextsAgreeWithTheFullParser) {
    std::mt19937_64 rng(4242);
    const std::string alphabet[] = {"\"",    "\\",   "{",    "}",    "[",    "]",    ":",    ",",  " ",  "\n",   "0",
                                    "1",     "9",    "-",    ".",    "e",    "E",    "t",    "n",  "u",  "null", "true",
                                    "false", "\x01", "\xC3", "\xA9", "\xE5", "\x00", "type", "op", "ts", "code"};
    std::vector<std::string> seeds;
    Envelope e("req");
    e.deviceId = "8C5F1A2E";
    e.id = "F0E1-1";
    e.ts = -1717171717;
    e.nonce = "k3J9qL2mX8vR1tY6wZ0bN4==";
    e.body = encode(Command{"set", "37D8 \"山\"", 16, 50, true});
    e.mac = "Zm9v";
    e.ok = false;
    e.message = "モニターが見つかりません\n";
    seeds.push_back(encode(e));
    seeds.push_back(*e.body);
    seeds.push_back(encode(Command{"state", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    seeds.push_back(R"({ "op" : "refresh" , "on" : true , "unknown" : null })");

    for (int i = 0; i < 40000; ++i) {
        std::string text = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < edits && !text.empty(); ++k) {
            const std::size_t at = rng() % (text.size() + 1);
            const std::string& piece = alphabet[rng() % std::size(alphabet)];
            const std::string insert = piece.empty() ? std::string(1, '\0') : piece;
            switch (rng() % 3) {
                case 0:
                    text.insert(at, insert);
                    break;
                case 1:
                    text.erase(at, 1 + rng() % 3);
                    break;
                default:
                    text.replace(at, 1, insert);
                    break;
            }
        }
        ASSERT_EQ(decodeEnvelope(text), fullEnvelope(text)) << testing::PrintToString(text);
        ASSERT_EQ(decodeCommand(text), fullCommand(text)) << testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace kestrovane
