// Every record's members, written out here by hand from the documented message format, against
// every way the program reads and writes that record. Each record's codecs are generated from one
// member table, so a slip in a table (a member left out, a misspelt name, optional marked required
// or the other way round, a wrong kind) shows here on every path at once, and nowhere else.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/vcp_feature.h"
#include "protocol/wire.h"

namespace kestrovane {
namespace {

struct Member {
    std::string name;
    bool required;
    std::string value;               // a good value, compact, as the writer writes it
    std::vector<std::string> wrong;  // values of another JSON type, or holding a bad element
};

// Reads a document and gives what the writer then writes, or nullopt when the document is refused.
using Reader = std::function<std::optional<std::string>(const std::string&)>;

struct Record {
    std::string name;
    std::vector<Member> members;  // in the documented order
    std::vector<std::pair<std::string, Reader>> readers;
};

// Values of the wrong kind for each kind of member.
const std::vector<std::string> kNotString = {"1", "true", "[]", "{}", R"(["x"])"};
const std::vector<std::string> kNotInteger = {R"("1")", "1.5", "1.0", "1e2", "true", "[]", "{}", "9223372036854775808"};
const std::vector<std::string> kNotBoolean = {"1", "0", R"("true")", "[]", "{}"};
const std::vector<std::string> kNotIntegerList = {"{}",       "1",      R"("[]")", "[1.5]",
                                                  R"(["1"])", "[null]", "[true]",  "[[1]]"};
const std::vector<std::string> kNotIntegerMap = {
    "[]", "1", R"("x")", R"({"16":"5"})", R"({"16":null})", R"({"16":1.5})", R"({"16":[5]})", R"({"16":true})"};

std::string object(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string text = "{";
    for (const auto& [name, value] : members) {
        if (text.size() > 1) text += ',';
        text += '"' + name + "\":" + value;
    }
    return text + '}';
}

// The members with their good values, in the given order; `skip` is left out.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<Member>& members,
                                                       const std::string& skip = {}) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : members)
        if (m.name != skip) out.emplace_back(m.name, m.value);
    return out;
}

// What the writer must write: the members sorted by the bytes of their names.
std::string written(std::vector<std::pair<std::string, std::string>> members) {
    std::sort(members.begin(), members.end());
    return object(members);
}

// A member the readers do not know, holding nested values: ignored by every reader, and it takes
// envelopes and commands past the quick reader to the full parser.
std::string withNestedUnknown(const std::string& text) {
    return R"({"zz":[{"type":1,"op":null}],)" + text.substr(1);
}

// The text of a record as both writers write it; they must agree.
template <typename T>
std::optional<std::string> writtenText(const std::optional<T>& value) {
    if (!value) return std::nullopt;
    const std::string direct = encode(*value);
    EXPECT_EQ(direct, dumpCompact(toJson(*value)));
    return direct;
}

template <typename T>
std::vector<std::pair<std::string, Reader>> readers(std::optional<T> (*decode)(std::string_view),
                                                    std::optional<T> (*fromJson)(const nlohmann::json&)) {
    return {
        {"text", [decode](const std::string& t) { return writtenText(decode(t)); }},
        {"text beside nested junk",
         [decode](const std::string& t) { return writtenText(decode(withNestedUnknown(t))); }},
        {"JSON value", [fromJson](const std::string& t) { return writtenText(fromJson(nlohmann::json::parse(t))); }},
    };
}

std::optional<std::string> featureText(const std::optional<VCPFeature>& feature) {
    if (!feature) return std::nullopt;
    const std::string list = encodeFeatures({*feature});
    EXPECT_EQ(list, dumpCompact(nlohmann::json::array({toJson(*feature)})));
    return list.substr(1, list.size() - 2);
}

const std::string kFeature = R"({"code":20,"values":[5,8]})";
const std::string kDisplay = R"({"features":[{"code":16,"values":[]},{"code":20,"values":[5,8]}],"id":"d",)"
                             R"("macInput":17,"maxes":{"16":100},"name":"n","values":{"16":50,"18":75}})";
const std::string kState = R"({"appVersion":"1.0","displays":[)" + kDisplay +
                           R"(],"keepAwake":true,"macId":"M","macName":"N","muted":false,"volume":40})";

std::vector<Record> records() {
    std::vector<Record> out;
    out.push_back({"Envelope",
                   {
                       {"type", true, R"("req")", kNotString},
                       {"deviceId", false, R"("phone")", kNotString},
                       {"deviceName", false, R"("花子のiPhone")", kNotString},
                       {"macId", false, R"("6F9619FF")", kNotString},
                       {"macName", false, R"("山田のMac")", kNotString},
                       {"pub", false, R"("cHVi")", kNotString},
                       {"ok", false, "true", kNotBoolean},
                       {"id", false, R"("r-1")", kNotString},
                       {"ts", false, "1717171717", kNotInteger},
                       {"nonce", false, R"("bm9uY2U=")", kNotString},
                       {"body", false, R"("{\"op\":\"state\"}")", kNotString},
                       {"mac", false, R"("c2ln")", kNotString},
                       {"message", false, R"("署名が合いません")", kNotString},
                   },
                   readers<Envelope>(decodeEnvelope, envelopeFromJson)});
    out.push_back({"Command",
                   {
                       {"op", true, R"("set")", kNotString},
                       {"display", false, R"("d1")", kNotString},
                       {"code", false, "16", kNotInteger},
                       {"value", false, "-5", kNotInteger},
                       {"on", false, "false", kNotBoolean},
                   },
                   readers<Command>(decodeCommand, commandFromJson)});
    out.push_back({"Reply",
                   {
                       {"ok", true, "false", kNotBoolean},
                       {"message", false, R"("失敗しました")", kNotString},
                       {"state", false, kState, {"[]", "1", R"("x")", "true", "{}", R"({"macId":"M"})"}},
                       {"keySeed", false, R"("oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8=")", kNotString},
                   },
                   readers<Reply>(decodeReply, replyFromJson)});
    out.push_back({"HostState",
                   {
                       {"macId", true, R"("M")", kNotString},
                       {"macName", true, R"("N")", kNotString},
                       {"displays", true, "[" + kDisplay + "]", {"{}", "1", "[null]", "[{}]", "[[]]", R"(["d"])"}},
                       {"volume", false, "40", kNotInteger},
                       {"muted", false, "true", kNotBoolean},
                       {"keepAwake", true, "false", kNotBoolean},
                       {"appVersion", true, R"("1.0")", kNotString},
                   },
                   readers<HostState>(decodeMacState, macStateFromJson)});
    out.push_back({"DisplayState",
                   {
                       {"id", true, R"("d")", kNotString},
                       {"name", true, R"("EIZO")", kNotString},
                       {"features",
                        true,
                        "[" + kFeature + "]",
                        {"{}", "1", "[null]", "[{}]", R"([{"code":16}])", "[1]", R"([{"code":16,"values":[]},5])"}},
                       {"values", true, R"({"16":50})", kNotIntegerMap},
                       {"maxes", true, R"({"16":100})", kNotIntegerMap},
                       {"macInput", false, "15", kNotInteger},
                   },
                   readers<DisplayState>(decodeDisplayState, displayStateFromJson)});
    out.push_back({"VCPFeature",
                   {
                       {"code", true, "96", kNotInteger},
                       {"values", true, "[15,17,27]", kNotIntegerList},
                   },
                   {
                       {"JSON value",
                        [](const std::string& t) { return featureText(vcpFeatureFromJson(nlohmann::json::parse(t))); }},
                       {"cached list",
                        [](const std::string& t) -> std::optional<std::string> {
                            auto list = decodeFeatures("[" + t + "]");
                            if (!list) return std::nullopt;
                            EXPECT_EQ(list->size(), 1u);
                            return featureText(list->front());
                        }},
                   }});
    return out;
}

// Every member present: read in the documented order and in reverse, written in byte order of the
// names, nothing lost or added.
TEST(RecordMembers, AllMembersRoundTripInByteOrderOfNames) {
    for (const auto& record : records()) {
        auto documented = pairs(record.members);
        auto reversed = documented;
        std::reverse(reversed.begin(), reversed.end());
        const std::string expected = written(documented);
        for (const auto& [path, read] : record.readers) {
            SCOPED_TRACE(record.name + ", " + path);
            EXPECT_EQ(read(object(documented)), expected);
            EXPECT_EQ(read(object(reversed)), expected);
            EXPECT_EQ(read(expected), expected);
        }
    }
}

// A missing member and a null member: the record is refused when the member is required, and read
// without it (and written without it, never as null) when it is optional.
TEST(RecordMembers, MissingOrNullMemberRefusesOnlyRequiredOnes) {
    for (const auto& record : records()) {
        for (const auto& member : record.members) {
            const auto rest = pairs(record.members, member.name);
            auto withNull = rest;
            withNull.emplace_back(member.name, "null");
            const std::optional<std::string> expected =
                member.required ? std::nullopt : std::optional<std::string>(written(rest));
            for (const auto& [path, read] : record.readers) {
                SCOPED_TRACE(record.name + "." + member.name + ", " + path);
                EXPECT_EQ(read(object(rest)), expected) << "missing";
                EXPECT_EQ(read(object(withNull)), expected) << "null";
            }
        }
    }
}

// A member of the wrong kind refuses the whole record, optional or not.
TEST(RecordMembers, WrongKindOfValueRefusesTheRecord) {
    for (const auto& record : records()) {
        for (const auto& member : record.members) {
            for (const auto& bad : member.wrong) {
                auto members = pairs(record.members, member.name);
                members.emplace_back(member.name, bad);
                const std::string text = object(members);
                for (const auto& [path, read] : record.readers) {
                    SCOPED_TRACE(record.name + "." + member.name + " = " + bad + ", " + path);
                    EXPECT_EQ(read(text), std::nullopt);
                }
            }
        }
    }
}

// Names are matched exactly: a member under another spelling is an unknown member, so a required
// one counts as missing and an optional one as absent.
TEST(RecordMembers, NamesMatchExactly) {
    for (const auto& record : records()) {
        for (const auto& member : record.members) {
            std::string upper = member.name;
            upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
            for (const std::string& other : {upper, member.name + " ", member.name.substr(0, member.name.size() - 1)}) {
                const bool isAnotherMember = std::any_of(record.members.begin(), record.members.end(),
                                                         [&](const Member& m) { return m.name == other; });
                ASSERT_FALSE(isAnotherMember) << other;
                auto members = pairs(record.members, member.name);
                const std::optional<std::string> expected =
                    member.required ? std::nullopt : std::optional<std::string>(written(members));
                members.emplace_back(other, member.value);
                for (const auto& [path, read] : record.readers) {
                    SCOPED_TRACE(record.name + "." + member.name + " as \"" + other + "\", " + path);
                    EXPECT_EQ(read(object(members)), expected);
                }
            }
        }
    }
}

}  // namespace
}  // namespace kestrovane
