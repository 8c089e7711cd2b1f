#include "ctl/ctl_resolve.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "capabilities/vcp.h"

namespace kestrovane::ctl {

namespace {

// Lower case ASCII with spaces, dashes and underscores dropped: "HDMI-1", "hdmi 1" and "HDMI1"
// name the same input.
std::string folded(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '-' || c == '_') continue;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::int64_t clampTo(std::int64_t v, std::int64_t max) {
    return std::clamp<std::int64_t>(v, 0, max);
}

}  // namespace

std::variant<std::size_t, Refusal> resolveMonitor(const std::vector<DisplayState>& displays, std::string_view text) {
    if (displays.empty()) return Refusal{"no monitor is connected"};
    for (std::size_t i = 0; i < displays.size(); ++i) {
        if (displays[i].id == text) return i;
    }
    std::size_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec == std::errc() && end == text.data() + text.size()) {
        if (number >= 1 && number <= displays.size()) return number - 1;
        return Refusal{"there is no monitor number " + std::string(text) + " (there are " +
                       std::to_string(displays.size()) + ")"};
    }
    const std::string wanted = folded(text);
    std::vector<std::size_t> exact;
    std::vector<std::size_t> partial;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const std::string name = folded(displays[i].name);
        if (name == wanted) exact.push_back(i);
        if (!wanted.empty() && name.find(wanted) != std::string::npos) partial.push_back(i);
    }
    const auto& found = exact.empty() ? partial : exact;
    if (found.size() == 1) return found.front();
    if (found.empty()) return Refusal{"no monitor is called \"" + std::string(text) + "\""};
    return Refusal{"\"" + std::string(text) + "\" fits several monitors; give its number or id"};
}

std::string valueLabel(std::int64_t code, std::int64_t value) {
    switch (code) {
        case VCP::input:
            return VCP::inputName(value);
        case VCP::colorPreset:
            return VCP::colorPresetName(value);
        case VCP::pictureMode:
            return VCP::pictureModeName(value);
        case VCP::mute:
            return value == 1 ? "on" : value == 2 ? "off" : "";
        default:
            return "";
    }
}

std::variant<std::int64_t, Refusal> resolveValue(const DisplayState& display, std::int64_t code,
                                                 const nlohmann::json& valueRequest,
                                                 std::optional<std::int64_t> intended) {
    const auto number = [&](const char* key) -> std::optional<std::int64_t> {
        const auto it = valueRequest.find(key);
        if (it == valueRequest.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };
    if (const auto to = number("to")) return *to;
    if (const auto by = number("by")) {
        if (!display.choices(code).empty()) {
            return Refusal{"steps are for controls with a range; this one takes one of its listed values"};
        }
        const auto base = intended ? intended : display.value(code);
        if (!base) return Refusal{"the current value is not known; give a number"};
        return clampTo(*base + *by, display.maxValue(code));
    }
    if (const auto it = valueRequest.find("label"); it != valueRequest.end() && it->is_string()) {
        const std::string wanted = folded(it->get<std::string>());
        std::vector<std::int64_t> choices = display.choices(code);
        if (code == VCP::mute && choices.empty()) choices = {1, 2};
        for (const std::int64_t v : choices) {
            if (folded(valueLabel(code, v)) == wanted) return v;
        }
        std::string known;
        for (const std::int64_t v : choices) {
            const std::string label = valueLabel(code, v);
            if (label.empty()) continue;
            known += (known.empty() ? "" : ", ") + label;
        }
        return Refusal{"\"" + it->get<std::string>() + "\" is not a value of this control" +
                       (known.empty() ? std::string() : " (it takes " + known + ")")};
    }
    return Refusal{"no value given"};
}

std::optional<std::int64_t> shareValue(const DisplayState& display, std::int64_t code, std::int64_t percent,
                                       bool relative, std::optional<std::int64_t> intended) {
    if (!display.has(code) || !display.choices(code).empty()) return std::nullopt;
    const std::int64_t max = display.maxValue(code);
    const auto share =
        static_cast<std::int64_t>(std::llround(static_cast<double>(percent) * static_cast<double>(max) / 100.0));
    if (!relative) return clampTo(share, max);
    const auto base = intended ? intended : display.value(code);
    if (!base) return std::nullopt;
    return clampTo(*base + share, max);
}

}  // namespace kestrovane::ctl
