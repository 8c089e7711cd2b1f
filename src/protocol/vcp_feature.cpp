#include "protocol/vcp_feature.h"

#include <nlohmann/json.hpp>

#include "protocol/json_read.h"
#include "protocol/wire.h"

namespace kestrovane {

nlohmann::json toJson(const VCPFeature& feature) {
    nlohmann::json values = nlohmann::json::array();
    for (std::int64_t v : feature.values) values.push_back(v);
    return nlohmann::json{{"code", feature.code}, {"values", std::move(values)}};
}

std::optional<VCPFeature> vcpFeatureFromJson(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    VCPFeature feature;
    if (!json_read::required(json, "code", feature.code)) return std::nullopt;
    auto values = json.find("values");
    if (values == json.end() || !values->is_array()) return std::nullopt;
    feature.values.reserve(values->size());
    for (const auto& element : *values) {
        auto v = json_read::asInteger(element);
        if (!v) return std::nullopt;
        feature.values.push_back(*v);
    }
    return feature;
}

std::string encodeFeatures(const std::vector<VCPFeature>& features) {
    std::string out = "[";
    for (std::size_t i = 0; i < features.size(); ++i) {
        if (i > 0) out += ',';
        appendJson(out, features[i]);
    }
    out += ']';
    return out;
}

std::optional<std::vector<VCPFeature>> decodeFeatures(std::string_view utf8Json) {
    try {
        auto json = json_read::parse(utf8Json);
        if (!json || !json->is_array()) return std::nullopt;
        std::vector<VCPFeature> features;
        features.reserve(json->size());
        for (const auto& element : *json) {
            auto feature = vcpFeatureFromJson(element);
            if (!feature) return std::nullopt;
            features.push_back(std::move(*feature));
        }
        return features;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace kestrovane
