// Feeds arbitrary bytes to DDCDisplay as the monitor's answers. Input layout: the first byte is the
// VCP code to read; every read after that takes the next slice of the input (zero-filled when the
// input runs out), and each write's status comes from one bit of the second byte, cycling.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ddc/ddc_display.h"

namespace {

using namespace kestrovane;

class NoSleep final : public Sleeper {
public:
    void sleepMicros(std::uint32_t) override {}
};

class FuzzedMonitor final : public I2CTransport {
public:
    FuzzedMonitor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    int write(std::uint32_t, std::uint32_t, const std::uint8_t*, std::uint32_t) override {
        const int bit = writes_++ % 8;
        return (writeMask_ >> bit) & 1;
    }
    int read(std::uint32_t, std::uint32_t, std::uint8_t* buffer, std::uint32_t length) override {
        const std::size_t n = pos_ < size_ ? std::min<std::size_t>(length, size_ - pos_) : 0;
        std::memcpy(buffer, data_ + pos_, n);
        pos_ += n;
        // An exhausted input reads as a failed transfer, so every loop ends.
        return n == 0 ? -1 : 0;
    }
    void setWriteMask(std::uint8_t m) { writeMask_ = m; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    int writes_ = 0;
    std::uint8_t writeMask_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t code = data[0];
    NoSleep sleeper;
    auto monitor = std::make_shared<FuzzedMonitor>(data + 2, size - 2);
    monitor->setWriteMask(data[1]);
    DDCDisplay display(DisplayInfo{}, monitor, sleeper);

    auto r = display.get(code);
    if (r.ok() && (r.reading.cur < 0 || r.reading.cur > 65535 || r.reading.max < 0 || r.reading.max > 65535)) {
        std::abort();
    }

    if (auto text = display.capabilities()) {
        // Absent rather than empty; plain ASCII without zero bytes; bounded by the offset limit.
        if (text->empty() || text->size() > 4096 + 32) std::abort();
        for (char c : *text) {
            if (c == '\0' || static_cast<unsigned char>(c) > 0x7F) std::abort();
        }
    }
    return 0;
}
