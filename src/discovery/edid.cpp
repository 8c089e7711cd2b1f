#include "discovery/edid.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrovane {

namespace {

constexpr std::size_t kBlockSize = 128;
constexpr std::array<std::uint8_t, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr std::size_t kFirstDescriptor = 54;
constexpr std::size_t kDescriptorSize = 18;
constexpr std::size_t kDescriptorCount = 4;
constexpr std::uint8_t kNameTag = 0xFC;
constexpr std::uint8_t kSerialTag = 0xFF;

// The 13 text bytes of a display descriptor: they end at the first line feed, the rest is padded
// with spaces. Monitors bend this: some fill all 13 bytes without a line feed, some pad with zero
// bytes instead of spaces, some end with a carriage return. Anything else outside printable ASCII
// becomes "?" so the text is always valid UTF-8 and safe to put on the wire.
std::string descriptorText(const std::uint8_t* text) {
    std::size_t end = 0;
    while (end < 13 && text[end] != 0x0A) ++end;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == 0x00 || text[end - 1] == 0x0D)) --end;
    std::string out;
    for (std::size_t i = 0; i < end; ++i) {
        const std::uint8_t c = text[i];
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return out;
}

// A display descriptor (as opposed to a detailed timing) starts with a zero pixel clock. Bytes 2
// and 4 are reserved and should be zero, but shipping monitors put other values there; the tag in
// byte 3 is what tells the descriptors apart, so the reserved bytes are not looked at.
bool isDisplayDescriptor(const std::uint8_t* desc, std::uint8_t tag) {
    return desc[0] == 0 && desc[1] == 0 && desc[3] == tag;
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

    // The first non-blank descriptor of each kind counts.
    for (std::size_t d = 0; d < kDescriptorCount; ++d) {
        const std::uint8_t* desc = bytes.data() + kFirstDescriptor + d * kDescriptorSize;
        for (auto [tag, field] : {std::pair{kNameTag, &info.name}, std::pair{kSerialTag, &info.serialText}}) {
            if (field->has_value() || !isDisplayDescriptor(desc, tag)) continue;
            std::string text = descriptorText(desc + 5);
            if (!text.empty()) *field = std::move(text);
        }
    }
    return info;
}

std::size_t edidExtensionCount(std::span<const std::uint8_t> bytes) {
    return bytes.size() < kBlockSize ? 0 : bytes[126];
}

bool isValidEdid(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kBlockSize || bytes.size() % kBlockSize != 0) return false;
    if (!std::equal(kHeader.begin(), kHeader.end(), bytes.begin())) return false;
    for (std::size_t block = 0; block < bytes.size(); block += kBlockSize) {
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < kBlockSize; ++i) sum = static_cast<std::uint8_t>(sum + bytes[block + i]);
        if (sum != 0) return false;
    }
    return true;
}

}  // namespace kestrovane
