#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/vcp_feature.h"

namespace kestrovane {
namespace {

using nlohmann::json;

TEST(VCPFeatureJson, DecodeTable) {
    struct Case {
        const char* text;
        std::optional<VCPFeature> expected;  // nullopt: decoding fails
    };
    const Case cases[] = {
        {R"({"code":96,"values":[]})", VCPFeature{96, {}}},
        {R"({"values":[],"code":96})", VCPFeature{96, {}}},
        {R"({"code":20,"values":[5,8,11]})", VCPFeature{20, {5, 8, 11}}},
        {R"({"code":20,"values":[11,5,5]})", VCPFeature{20, {11, 5, 5}}},
        {R"({"code":-1,"values":[-9223372036854775808,9223372036854775807]})", VCPFeature{-1, {INT64_MIN, INT64_MAX}}},
        {R"({"code":16,"values":[],"name":"Brightness"})", VCPFeature{16, {}}},
        {R"({"code":96})", std::nullopt},
        {R"({"values":[1]})", std::nullopt},
        {R"({"code":96,"values":null})", std::nullopt},
        {R"({"code":null,"values":[]})", std::nullopt},
        {R"({"code":"96","values":[]})", std::nullopt},
        {R"({"code":96.0,"values":[]})", std::nullopt},
        {R"({"code":true,"values":[]})", std::nullopt},
        {R"({"code":96,"values":5})", std::nullopt},
        {R"({"code":96,"values":{}})", std::nullopt},
        {R"({"code":20,"values":[5,8.5]})", std::nullopt},
        {R"({"code":20,"values":[5,1e1]})", std::nullopt},
        {R"({"code":20,"values":[5,"8"]})", std::nullopt},
        {R"({"code":20,"values":[5,null]})", std::nullopt},
        {R"({"code":20,"values":[[5]]})", std::nullopt},
        {R"({"code":20,"values":[9223372036854775808]})", std::nullopt},
        {R"([20,[5]])", std::nullopt},
        {R"(20)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vcpFeatureFromJson(json::parse(c.text)), c.expected);
    }
}

TEST(VCPFeatureJson, EncodeWritesBothMembers) {
    EXPECT_EQ(toJson(VCPFeature{20, {5, 8, 11}}), json::parse(R"({"code":20,"values":[5,8,11]})"));
    EXPECT_EQ(toJson(VCPFeature{96, {}}), json::parse(R"({"code":96,"values":[]})"));
}

TEST(FeatureList, CacheFormRoundTrip) {
    const std::vector<VCPFeature> features = {{16, {}}, {18, {}}, {20, {5, 8, 11}}, {96, {15, 17}}};
    const std::string text = encodeFeatures(features);
    EXPECT_EQ(text, R"([{"code":16,"values":[]},{"code":18,"values":[]},{"code":20,"values":[5,8,11]},)"
                    R"({"code":96,"values":[15,17]}])");
    EXPECT_EQ(decodeFeatures(text), features);

    EXPECT_EQ(encodeFeatures({}), "[]");
    EXPECT_EQ(decodeFeatures("[]"), std::vector<VCPFeature>{});
}

TEST(FeatureList, AnyBadEntryFailsTheWholeList) {
    const char* bad[] = {
        "",
        "{}",
        R"({"code":16,"values":[]})",
        R"([{"code":16,"values":[]},{"code":18}])",
        R"([{"code":16,"values":[]},null])",
        R"([{"code":16,"values":[]}]])",
        R"([{"code":16,"values":[]}] x)",
        R"("[]")",
        "not json",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeFeatures(text).has_value());
    }
    // A NUL byte hidden inside the text must not cut it short.
    EXPECT_FALSE(decodeFeatures(std::string("[]\0garbage", 10)).has_value());
}

TEST(VCPFeatureValue, EqualityAndHash) {
    const VCPFeature a{20, {5, 8, 11}};
    const std::hash<VCPFeature> hash;
    EXPECT_EQ(a, (VCPFeature{20, {5, 8, 11}}));
    EXPECT_EQ(hash(a), hash(VCPFeature{20, {5, 8, 11}}));

    // Features that differ in any way: code, order of values, number of values.
    const std::vector<VCPFeature> different = {
        {21, {5, 8, 11}}, {20, {8, 5, 11}}, {20, {5, 8}}, {20, {5, 8, 11, 0}}, {20, {}}, {0, {20, 5, 8, 11}},
    };
    for (const auto& other : different) {
        EXPECT_NE(a, other);
        EXPECT_NE(hash(a), hash(other));
    }
    // An empty list and a list holding one 0 are different features with different hashes.
    EXPECT_NE((VCPFeature{16, {}}), (VCPFeature{16, {0}}));
    EXPECT_NE(hash(VCPFeature{16, {}}), hash(VCPFeature{16, {0}}));

    std::unordered_set<VCPFeature> set(different.begin(), different.end());
    set.insert(a);
    set.insert(VCPFeature{20, {5, 8, 11}});
    EXPECT_EQ(set.size(), different.size() + 1);
    EXPECT_EQ(set.count(VCPFeature{20, {5, 8, 11}}), 1u);
}

}  // namespace
}  // namespace kestrovane
