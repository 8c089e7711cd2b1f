#include "ddc/edid.h"

#include <algorithm>
#include <array>

namespace kestrovane {

namespace {

constexpr std::size_t kBlockSize = 128;
constexpr std::array<std::uint8_t, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr std::size_t kFirstDescriptor = 54;
constexpr std::size_t kDescriptorSize = 18;
constexpr std::size_t kDescriptorCount = 4;
constexpr std::uint8_t kNameTag = 0xFC;

// The 13 text bytes of a display descriptor: they end at the first line feed, the rest is padded
// with spaces. Anything outside printable ASCII becomes "?" so the name is always valid UTF-8 and
// safe to put on the wire.
std::string descriptorText(const std::uint8_t* text) {
    std::string out;
    for (std::size_t i = 0; i < 13 && text[i] != 0x0A; ++i) {
        const std::uint8_t c = text[i];
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

std::optional<EdidInfo> parseEdid(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kBlockSize) return std::nullopt;
    if (!std::equal(kHeader.begin(), kHeader.end(), bytes.begin())) return std::nullopt;

    EdidInfo info;
    info.vendor = (std::int64_t{bytes[8]} << 8) | bytes[9];
    info.product = std::int64_t{bytes[10]} | (std::int64_t{bytes[11]} << 8);
    info.serial = std::int64_t{bytes[12]} | (std::int64_t{bytes[13]} << 8) | (std::int64_t{bytes[14]} << 16) |
                  (std::int64_t{bytes[15]} << 24);

    for (std::size_t d = 0; d < kDescriptorCount; ++d) {
        const std::uint8_t* desc = bytes.data() + kFirstDescriptor + d * kDescriptorSize;
        // Display descriptors (as opposed to timings) start with a zero pixel clock and a zero byte.
        if (desc[0] != 0 || desc[1] != 0 || desc[2] != 0 || desc[3] != kNameTag) continue;
        std::string name = descriptorText(desc + 5);
        if (!name.empty()) info.name = std::move(name);
        break;
    }
    return info;
}

}  // namespace kestrovane
