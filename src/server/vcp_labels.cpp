/*
 * Builds one JSON text with two objects, both keyed by VCP code as decimal text: "codes" gives
 * each control's name, "labels" gives the value names of the three controls listed in the table.
 */
#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "capabilities/vcp.h"
#include "server/http_page.h"

namespace kestrovane::HttpPage {

std::string vcpLabelsJson() {
    nlohmann::json codes = nlohmann::json::object();
    for (const auto code : {VCP::brightness, VCP::contrast, VCP::input, VCP::volume, VCP::mute, VCP::colorPreset,
                            VCP::sharpness, VCP::pictureMode, VCP::power}) {
        codes[std::to_string(code)] = VCP::codeName(code);
    }
    // Every byte value of the three listed controls; the page shows a larger value as a number.
    nlohmann::json labels = nlohmann::json::object();
    const std::array<std::pair<std::int64_t, std::string (*)(std::int64_t)>, 3> tables{
        {{VCP::input, VCP::inputName},
         {VCP::colorPreset, VCP::colorPresetName},
         {VCP::pictureMode, VCP::pictureModeName}}};
    // JSON object keys are text, so code and value both go through to_string; the label for value
    // 15 of the input control sits at labels[input code]["15"].
    for (const auto& [code, name] : tables) {
        nlohmann::json values = nlohmann::json::object();
        for (std::int64_t v = 0; v <= 0xFF; ++v) values[std::to_string(v)] = name(v);
        labels[std::to_string(code)] = std::move(values);
    }
    return nlohmann::json{{"codes", codes}, {"labels", labels}}.dump();
}

}  // namespace kestrovane::HttpPage
