// Feeds arbitrary bytes to the EDID reader twice: as the kernel's copy from sysfs (parseEdid) and
// as what a device at 0x50 answers over an adapter nobody vouched for (readEdidOverBus). The
// names and serial texts end up on the wire, so they must always be printable ASCII.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "discovery/edid.h"
#include "discovery/i2c_adapters.h"

namespace {

using namespace kestrovane;

// Answers every read from the start of the input (zero-filled past its end); fails when empty.
class FuzzedBus final : public I2CTransport {
public:
    FuzzedBus(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    int write(std::uint32_t, std::uint32_t, const std::uint8_t*, std::uint32_t length) override {
        if (length != 0) std::abort();  // only the one-byte offset may ever go out
        return size_ == 0 ? -1 : 0;
    }
    int read(std::uint32_t, std::uint32_t, std::uint8_t* buffer, std::uint32_t length) override {
        if (size_ == 0) return -1;
        const std::size_t n = std::min<std::size_t>(length, size_);
        std::memcpy(buffer, data_, n);
        std::memset(buffer + n, 0, length - n);
        return 0;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

void checkText(const std::optional<std::string>& text) {
    if (!text) return;
    if (text->empty() || text->size() > 13) std::abort();
    for (const char c : *text) {
        if (c < 0x20 || c > 0x7E) std::abort();
    }
}

void check(const std::optional<EdidInfo>& info) {
    if (!info) return;
    checkText(info->name);
    checkText(info->serialText);
    if (info->vendor < 0 || info->vendor > 0xFFFF || info->product < 0 || info->product > 0xFFFF) std::abort();
    if (info->serial < 0 || info->serial > 0xFFFF'FFFFLL) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(parseEdid({data, size}));
    FuzzedBus bus(data, size);
    if (const auto edid = readEdidOverBus(bus)) {
        if (!isValidEdid(*edid)) std::abort();  // only a checked block ever counts
        check(parseEdid(*edid));
    }
    return 0;
}
