#pragma once

#include <cstdint>
#include <string>

namespace kestrovane {

// Identity of one external monitor. `id` is stable across runs for the same monitor and keys
// every per-display cache.
struct DisplayInfo {
    std::string id;
    std::string name;
    std::int64_t vendor = 0;
    std::int64_t product = 0;
    std::int64_t serial = 0;

    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

}  // namespace kestrovane
