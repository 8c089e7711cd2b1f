#pragma once

// The text `kestrovane ctl` prints for the helper's answer to each command. Pure (the time zone
// for dates is the process's own).

#include <string>

#include <nlohmann/json.hpp>

namespace kestrovane::ctl {

// What goes to standard output for `answer` to `request` (its "ok" may be false: what came with a
// refusal, such as the pending request, is still shown). Ends with a newline unless empty.
std::string formatAnswer(const nlohmann::json& request, const nlohmann::json& answer);

// "123 456" for "123456"; other texts unchanged.
std::string groupedCode(const std::string& code);

// Seconds since 1970 as local "YYYY-MM-DD HH:MM".
std::string localTime(double seconds);

}  // namespace kestrovane::ctl
