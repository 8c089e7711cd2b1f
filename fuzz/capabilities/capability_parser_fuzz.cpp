// Capability strings come straight from a monitor's answers: any bytes at all.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capabilities/capability_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = kestrovane::CapabilityParser::parse(text);

    // Without the section there is nothing to find.
    if (text.find("vcp(") == std::string_view::npos && !result.empty()) __builtin_trap();
    // Every code and value came from a token of the input, so neither can be negative, and there
    // cannot be more codes than there are bytes.
    if (result.size() > size) __builtin_trap();
    for (const auto& [code, values] : result) {
        if (code < 0) __builtin_trap();
        for (const std::int64_t v : values) {
            if (v < 0) __builtin_trap();
        }
    }
    return 0;
}
