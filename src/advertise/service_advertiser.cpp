#include "advertise/service_advertiser.h"

namespace kestrovane {

std::string fitServiceInstanceName(std::string_view name) {
    constexpr std::size_t maxLabel = 63;
    if (name.size() <= maxLabel) return std::string(name);
    std::size_t end = maxLabel;
    // Back up over continuation bytes (10xxxxxx) so the cut falls before the start of a character.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end));
}

}  // namespace kestrovane
