// The direct writers must produce exactly the text of the tree-based encoder (toJson + dumpCompact):
// phones compare and cache reply text, so any difference in key order, number form or escaping
// would be a protocol change.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/error_texts.h"
#include "protocol/vcp_feature.h"
#include "protocol/wire.h"

namespace kestrovane {
namespace {

template <typename T>
std::string reference(const T& value) {
    return dumpCompact(toJson(value));
}

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// Texts that exercise every escaping rule and every way UTF-8 can be malformed.
std::vector<std::string> oddStrings() {
    std::vector<std::string> texts = {
        "",
        "plain",
        "quote \" and backslash \\ and slash /",
        "\b\f\n\r\t",
        std::string("nul\0inside", 10),
        "del \x7f",
        "山田のMac Studio",
        ErrorText::kMonitorNotFound,
        "emoji \xF0\x9F\x96\xA5 end",
        "U+10FFFF \xF4\x8F\xBF\xBF",
        "U+FFFD \xEF\xBF\xBD",
        bytes({0x80}),
        bytes({'a', 0xC0, 0x80, 'b'}),    // overlong NUL
        bytes({0xE0, 0x80, 0xAF}),        // overlong slash
        bytes({0xED, 0xA0, 0x80}),        // surrogate
        bytes({0xF4, 0x90, 0x80, 0x80}),  // beyond U+10FFFF
        bytes({0xF5, 0x80, 0x80, 0x80}),
        bytes({0xFF, 0xFE}),
        bytes({'x', 0xE3, 0x81}),                    // truncated at the end
        bytes({0xE3, 0x81, 'y', 0xE3, 0x81, 0x82}),  // truncated, then a good one
        bytes({0xC3}),
        bytes({0xF0, 0x9F, 0x96}),
        bytes({0x22, 0xC3, 0x28, 0x5C, 0x01}),  // bad byte between escapes
    };
    for (int c = 0; c < 0x20; ++c) texts.push_back(std::string("c") + static_cast<char>(c) + "c");
    return texts;
}

const std::int64_t kExtremes[] = {0,
                                  1,
                                  -1,
                                  9,
                                  10,
                                  -10,
                                  std::numeric_limits<std::int64_t>::max(),
                                  std::numeric_limits<std::int64_t>::min(),
                                  1'000'000'007,
                                  -4'294'967'296};

TEST(DirectWriter, EveryStringFieldOfEveryRecordMatchesTheTreeDump) {
    for (const std::string& s : oddStrings()) {
        SCOPED_TRACE(testing::PrintToString(s));
        Envelope e(s);
        e.deviceId = s;
        e.deviceName = s;
        e.macId = s;
        e.macName = s;
        e.pub = s;
        e.id = s;
        e.nonce = s;
        e.body = s;
        e.mac = s;
        e.message = s;
        EXPECT_EQ(encode(e), reference(e));

        Command c;
        c.op = s;
        c.display = s;
        EXPECT_EQ(encode(c), reference(c));

        DisplayState d;
        d.id = s;
        d.name = s;
        d.values = {{s, 1}, {"16", 2}};
        d.maxes = {{s + s, 3}};
        EXPECT_EQ(encode(d), reference(d));

        HostState m;
        m.macId = s;
        m.macName = s;
        m.appVersion = s;
        m.displays = {d, d};
        EXPECT_EQ(encode(m), reference(m));

        Reply r{false, s, m};
        EXPECT_EQ(encode(r), reference(r));
    }
}

// Long texts are read sixteen bytes at a time: each odd text at every place across such blocks,
// in plain text, in text with a quote every few bytes (a reply escaped into its envelope), and
// several in a row, so that a sequence or an escape that straddles two blocks is written whole.
TEST(DirectWriter, OddBytesMatchTheTreeDumpWhereverTheyFallInALongText) {
    const std::string fillers[] = {std::string(80, 'a'), R"({"a":"b","cd":[1,2],"e":{"f":"g"}},{"h":"i"},"jk")"};
    const auto odd = oddStrings();
    for (const auto& filler : fillers) {
        for (const std::string& s : odd) {
            for (std::size_t at = 0; at <= 40; ++at) {
                const std::string text = filler.substr(0, at) + s + filler + s + s;
                Envelope e("res");
                e.body = text;
                ASSERT_EQ(encode(e), reference(e)) << testing::PrintToString(text);
            }
        }
    }
}

// The writer that keeps the last long body's escape writes what encode() writes, whatever the
// order of bodies: the same again, one that differs only in its last byte, one of the same length,
// a short one in between, and odd bytes anywhere.
TEST(DirectWriter, AWriterThatKeepsTheLastBodyWritesWhatEncodeWrites) {
    const std::string state = encode(Reply{true, {}, HostState{}}) + std::string(EnvelopeWriter::kKeptFrom, 'x');
    std::string lastByte = state;
    lastByte.back() = '"';
    std::string firstByte = state;
    firstByte.front() = '\n';
    std::vector<std::optional<std::string>> bodies{state, state, lastByte,     state, firstByte,
                                                   "{}",  state, std::nullopt, state};
    for (const auto& odd : oddStrings()) bodies.emplace_back(state + odd);
    bodies.emplace_back(bytes({0xFF}) + state);
    bodies.emplace_back(state);
    EnvelopeWriter writer;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        Envelope e("res");
        e.id = std::to_string(i);
        e.mac = "bWFj";
        e.body = bodies[i];
        ASSERT_EQ(writer.encode(e), encode(e)) << "body " << i;
        ASSERT_EQ(writer.encode(e), reference(e)) << "body " << i << ", again";
    }
}

TEST(DirectWriter, IntegersAbsentOptionalsAndEmptyListsMatchTheTreeDump) {
    // Everything absent or empty.
    EXPECT_EQ(encode(Envelope{}), reference(Envelope{}));
    EXPECT_EQ(encode(Command{}), reference(Command{}));
    EXPECT_EQ(encode(DisplayState{}), reference(DisplayState{}));
    EXPECT_EQ(encode(HostState{}), reference(HostState{}));
    EXPECT_EQ(encode(Reply{}), reference(Reply{}));
    EXPECT_EQ(encode(Reply{true, std::nullopt, HostState{}}), reference(Reply{true, std::nullopt, HostState{}}));
    EXPECT_EQ(encodeFeatures({}), dumpCompact(nlohmann::json::array()));

    for (std::int64_t n : kExtremes) {
        SCOPED_TRACE(n);
        Envelope e("req");
        e.ts = n;
        e.ok = n % 2 == 0;
        EXPECT_EQ(encode(e), reference(e));

        // -INT64_MIN does not exist; the minimum stands for itself.
        Command c{"set", "d", n, n == std::numeric_limits<std::int64_t>::min() ? n : -n, n > 0};
        EXPECT_EQ(encode(c), reference(c));

        DisplayState d;
        d.features = {{n, {}}, {0x14, {n, 0, -1}}, {n, {n}}};
        d.values = {{"16", n}};
        d.maxes = {{"16", n}};
        d.macInput = n;
        EXPECT_EQ(encode(d), reference(d));

        HostState m;
        m.displays = {d};
        m.volume = n;
        m.muted = n < 0;
        m.keepAwake = n > 0;
        EXPECT_EQ(encode(m), reference(m));

        const nlohmann::json featuresTree = {toJson(d.features[0]), toJson(d.features[1]), toJson(d.features[2])};
        EXPECT_EQ(encodeFeatures(d.features), dumpCompact(featuresTree));
    }
}

// Random records with random bytes (biased to the characters that need care) and random presence
// of every optional: a broad net for any rule the tables above miss.
class RandomRecords {
public:
    explicit RandomRecords(std::uint64_t seed) : rng_(seed) {}

    bool coin() { return (rng_() & 1) != 0; }

    std::int64_t integer() {
        switch (rng_() % 4) {
            case 0:
                return kExtremes[rng_() % std::size(kExtremes)];
            case 1:
                return static_cast<std::int64_t>(rng_() % 256);
            default:
                return static_cast<std::int64_t>(rng_());
        }
    }

    std::string text() {
        static const std::string pieces[] = {"\"",       "\\",          "/", "\n", "\x01", "\x1f", "\x7f",
                                             "a",        "Z",           "0", " ",  "山",   "の",   "\xF0\x9F\x96\xA5",
                                             "\xC3\xA9", "\xEF\xBF\xBD"};
        std::string s;
        const auto length = rng_() % 12;
        for (std::uint64_t i = 0; i < length; ++i) {
            if (rng_() % 8 == 0) {
                s += static_cast<char>(rng_() % 256);  // any byte, valid or not
            } else {
                s += pieces[rng_() % std::size(pieces)];
            }
        }
        return s;
    }

    std::optional<std::string> maybeText() { return coin() ? std::optional(text()) : std::nullopt; }
    std::optional<std::int64_t> maybeInteger() { return coin() ? std::optional(integer()) : std::nullopt; }
    std::optional<bool> maybeBool() { return coin() ? std::optional(coin()) : std::nullopt; }

    std::map<std::string, std::int64_t> integerMap() {
        std::map<std::string, std::int64_t> map;
        const auto n = rng_() % 5;
        for (std::uint64_t i = 0; i < n; ++i) map[coin() ? std::to_string(rng_() % 256) : text()] = integer();
        return map;
    }

    DisplayState display() {
        DisplayState d;
        d.id = text();
        d.name = text();
        const auto features = rng_() % 6;
        for (std::uint64_t i = 0; i < features; ++i) {
            VCPFeature f{integer(), {}};
            const auto values = rng_() % 4;
            for (std::uint64_t k = 0; k < values; ++k) f.values.push_back(integer());
            d.features.push_back(f);
        }
        d.values = integerMap();
        d.maxes = integerMap();
        d.macInput = maybeInteger();
        return d;
    }

    Reply reply() {
        Reply r{coin(), maybeText(), std::nullopt};
        if (coin()) {
            HostState m;
            m.macId = text();
            m.macName = text();
            const auto displays = rng_() % 4;
            for (std::uint64_t i = 0; i < displays; ++i) m.displays.push_back(display());
            m.volume = maybeInteger();
            m.muted = maybeBool();
            m.keepAwake = coin();
            m.appVersion = text();
            r.state = std::move(m);
        }
        return r;
    }

    Envelope envelope() {
        Envelope e(text());
        e.deviceId = maybeText();
        e.deviceName = maybeText();
        e.macId = maybeText();
        e.macName = maybeText();
        e.pub = maybeText();
        e.ok = maybeBool();
        e.id = maybeText();
        e.ts = maybeInteger();
        e.nonce = maybeText();
        e.body = maybeText();
        e.mac = maybeText();
        e.message = maybeText();
        return e;
    }

    Command command() { return Command{text(), maybeText(), maybeInteger(), maybeInteger(), maybeBool()}; }

private:
    std::mt19937_64 rng_;
};

TEST(DirectWriter, RandomRecordsMatchTheTreeDump) {
    RandomRecords random(20240611);
    for (int i = 0; i < 3000; ++i) {
        const Reply r = random.reply();
        ASSERT_EQ(encode(r), reference(r)) << "reply " << i;
        const Envelope e = random.envelope();
        ASSERT_EQ(encode(e), reference(e)) << "envelope " << i;
        // The res envelope carries a reply as its body: escaped a second time.
        Envelope res("res");
        res.body = encode(r);
        ASSERT_EQ(encode(res), reference(res)) << "res " << i;
        const Command c = random.command();
        ASSERT_EQ(encode(c), reference(c)) << "command " << i;
    }
}

// Displays kept as split text and joined with their input memory on each report give the same
// reply text as the whole record.
TEST(DirectWriter, SplitDisplaysJoinToTheSameReply) {
    RandomRecords random(99);
    for (int i = 0; i < 2000; ++i) {
        Reply r = random.reply();
        if (!r.state) continue;
        std::vector<DisplayStateText> texts;
        for (const auto& d : r.state->displays) {
            DisplayState withoutInput = d;
            withoutInput.macInput = random.maybeInteger();  // ignored by the split
            texts.push_back(encodeSplit(withoutInput));
            std::string joined;
            appendJson(joined, texts.back(), d.macInput);
            ASSERT_EQ(joined, reference(d)) << "display " << i;
        }
        std::string out = "x";
        appendJson(out, r, [&](std::string& displays) {
            displays += '[';
            for (std::size_t k = 0; k < texts.size(); ++k) {
                if (k > 0) displays += ',';
                appendJson(displays, texts[k], r.state->displays[k].macInput);
            }
            displays += ']';
        });
        ASSERT_EQ(out, "x" + reference(r)) << "reply " << i;
    }
}

TEST(DirectWriter, AppendWritesAfterWhatIsAlreadyThere) {
    const Command c{"set", "d1", 16, 50, std::nullopt};
    std::string out = "prefix";
    appendJson(out, c);
    EXPECT_EQ(out, "prefix" + reference(c));
    EXPECT_EQ(encode(c), R"({"code":16,"display":"d1","op":"set","value":50})");
}

}  // namespace
}  // namespace kestrovane
