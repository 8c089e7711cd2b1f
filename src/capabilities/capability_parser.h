#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

namespace kestrovane {

// Reads the "vcp(" section of an MCCS capability string: the VCP codes a monitor supports and, for
// the codes that list them, the values it allows.
namespace CapabilityParser {

// Code -> listed values (empty for codes listed without values). Never fails: text it cannot use
// yields fewer entries or an empty map. Only the first "vcp(" counts, and nothing after the
// parenthesis that closes it is read.
std::map<std::int64_t, std::vector<std::int64_t>> parse(std::string_view text);

}  // namespace CapabilityParser

}  // namespace kestrovane
