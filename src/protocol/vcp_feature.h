#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrovane {

// One VCP code a monitor supports, with the values it lists for it (empty for continuous controls).
struct VCPFeature {
    std::int64_t code = 0;
    std::vector<std::int64_t> values;

    bool operator==(const VCPFeature&) const = default;
};

// {"code": <int>, "values": [<int>, ...]}; both members always written, both required on reading.
// Include <nlohmann/json.hpp> to work with the returned value.
nlohmann::json toJson(const VCPFeature& feature);
std::optional<VCPFeature> vcpFeatureFromJson(const nlohmann::json& json);

// A feature list as one compact JSON array: the form cached under "caps." + display id.
// Decoding fails as a whole when the text is not an array of well-formed features.
std::string encodeFeatures(const std::vector<VCPFeature>& features);
std::optional<std::vector<VCPFeature>> decodeFeatures(std::string_view utf8Json);

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::VCPFeature> {
    // Code, then the number of values, then each value in order.
    std::size_t operator()(const kestrovane::VCPFeature& feature) const noexcept {
        std::size_t seed = 0;
        auto mix = [&seed](std::uint64_t v) {
            seed ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        };
        mix(static_cast<std::uint64_t>(feature.code));
        mix(feature.values.size());
        for (std::int64_t v : feature.values) mix(static_cast<std::uint64_t>(v));
        return seed;
    }
};
