/*
 * Turns VCP features into JSON and back, single ones as a JSON tree and whole lists as text, with
 * both directions going through the shared codec templates.
 */
#include "protocol/vcp_feature.h"

#include <nlohmann/json.hpp>

#include "protocol/record_codecs.h"
#include "protocol/wire_tables.h"

namespace kestrovane {

nlohmann::json toJson(const VCPFeature& feature) {
    return codec::toTree(feature);
}

std::optional<VCPFeature> vcpFeatureFromJson(const nlohmann::json& json) {
    return codec::fromTree<VCPFeature>(json);
}

std::string encodeFeatures(const std::vector<VCPFeature>& features) {
    std::string out;
    codec::appendValue(out, features);
    return out;
}

std::optional<std::vector<VCPFeature>> decodeFeatures(std::string_view utf8Json) {
    try {
        auto json = json_read::parse(utf8Json);
        if (!json) return std::nullopt;
        std::vector<VCPFeature> features;
        if (!codec::readValue(*json, features)) return std::nullopt;
        return features;
    } catch (...) {
        // Exceptions, such as a failed allocation while the list grows, end in the same nullopt as
        // malformed text.
        return std::nullopt;
    }
}

}  // namespace kestrovane
