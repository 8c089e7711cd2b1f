#pragma once

// The helper's side of a control command: which monitor a name means and which value a step or a
// label means, from the state the command runs against. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/wire.h"

namespace kestrovane::ctl {

struct Refusal {
    std::string message;
};

// A monitor by its id, its number in the list (1 for the first), or its name (case does not
// matter; a part of the name will do when it fits one monitor only). Returns the index.
std::variant<std::size_t, Refusal> resolveMonitor(const std::vector<DisplayState>& displays, std::string_view text);

// The label of a listed value of `code`, as the panel and the phone page show it; empty for codes
// without labels.
std::string valueLabel(std::int64_t code, std::int64_t value);

// What to write for `set`: `valueRequest` is the request's value object ({"to":N}, {"by":N} or
// {"label":TEXT}); `intended` is the value of a write of this control still in flight, which a
// step builds on. A step stays within 0 and the monitor's maximum; a number is passed on as given
// (the write itself refuses what the monitor cannot take, as it does a phone's).
std::variant<std::int64_t, Refusal> resolveValue(const DisplayState& display, std::int64_t code,
                                                 const nlohmann::json& valueRequest,
                                                 std::optional<std::int64_t> intended);

// `all`: the value that puts this monitor at `percent` of its own maximum, or moves it by that
// share of its maximum (`relative`), within 0 and the maximum. Absent for a monitor without the
// control or, for a step, without a known current value.
std::optional<std::int64_t> shareValue(const DisplayState& display, std::int64_t code, std::int64_t percent,
                                       bool relative, std::optional<std::int64_t> intended);

}  // namespace kestrovane::ctl
