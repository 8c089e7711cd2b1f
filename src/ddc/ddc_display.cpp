#include "ddc/ddc_display.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrovane {

namespace {

constexpr std::uint32_t kVcpPauseMicros = 50'000;
constexpr std::uint32_t kCapabilityPauseMicros = 60'000;
constexpr int kGetAttempts = 4;
constexpr int kSetAttempts = 2;
constexpr int kCapabilityMaxMisses = 6;
constexpr unsigned kCapabilityMaxOffset = 4095;

constexpr std::uint32_t kVcpReplyLength = 12;
constexpr std::uint32_t kCapabilityReplyLength = 38;

constexpr std::uint8_t kVcpReadOpcode = 0x01;
constexpr std::uint8_t kVcpReplyOpcode = 0x02;
constexpr std::uint8_t kVcpWriteOpcode = 0x03;
constexpr std::uint8_t kCapabilityReadOpcode = 0xF3;
constexpr std::uint8_t kCapabilityReplyOpcode = 0xE3;

// 0x3F is 0x6E XOR 0x51: seeding with it makes this the DDC/CI checksum over destination address,
// source address, length byte and payload.
std::vector<std::uint8_t> frame(std::initializer_list<std::uint8_t> payload) {
    std::vector<std::uint8_t> message;
    message.reserve(payload.size() + 2);
    message.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    message.insert(message.end(), payload);
    std::uint8_t checksum = 0x3F;
    for (std::uint8_t b : message) checksum ^= b;
    message.push_back(checksum);
    return message;
}

std::uint8_t high(std::uint64_t v) {
    return static_cast<std::uint8_t>((v >> 8) & 0xFF);
}
std::uint8_t low(std::uint64_t v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}

// The balanced, closed form every capability string has once it is complete.
bool looksComplete(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() <= 10 || bytes.back() != ')') return false;
    auto opens = std::count(bytes.begin(), bytes.end(), '(');
    auto closes = std::count(bytes.begin(), bytes.end(), ')');
    return opens == closes;
}

}  // namespace

DDCDisplay::DDCDisplay(DisplayInfo info, std::shared_ptr<I2CTransport> service, Sleeper& sleeper)
    : info_(std::move(info)), service_(std::move(service)), sleeper_(sleeper) {}

std::vector<std::uint8_t> DDCDisplay::vcpReadMessage(std::uint8_t code) {
    return frame({kVcpReadOpcode, code});
}

std::vector<std::uint8_t> DDCDisplay::vcpWriteMessage(std::uint8_t code, std::int64_t value) {
    // Only bits 0-15 exist on the wire; -1 therefore goes out as FF FF.
    auto v = static_cast<std::uint64_t>(value);
    return frame({kVcpWriteOpcode, code, high(v), low(v)});
}

std::vector<std::uint8_t> DDCDisplay::capabilityReadMessage(std::uint16_t offset) {
    return frame({kCapabilityReadOpcode, high(offset), low(offset)});
}

int DDCDisplay::send(const std::vector<std::uint8_t>& message) {
    if (!service_) return -1;
    return service_->write(kChipAddress, kHostAddress, message.data(), static_cast<std::uint32_t>(message.size()));
}

int DDCDisplay::receive(std::uint8_t* buffer, std::uint32_t length) {
    if (!service_) return -1;
    return service_->read(kChipAddress, kHostAddress, buffer, length);
}

DDCDisplay::GetResult DDCDisplay::get(std::uint8_t code) {
    const auto message = vcpReadMessage(code);
    for (int attempt = 0; attempt < kGetAttempts; ++attempt) {
        if (send(message) == 0) {
            sleeper_.sleepMicros(kVcpPauseMicros);
            std::array<std::uint8_t, kVcpReplyLength> buffer{};
            if (receive(buffer.data(), kVcpReplyLength) == 0) {
                // Monitors differ in whether the address and length bytes precede the reply, so
                // the reply is found by its opcode and echoed code rather than by position.
                for (std::size_t i = 0; i + 8 <= buffer.size(); ++i) {
                    if (buffer[i] != kVcpReplyOpcode || buffer[i + 2] != code) continue;
                    if (buffer[i + 1] != 0) return {VCPError::unsupported, {}};
                    Reading reading;
                    reading.cur = buffer[i + 6] * 256 + buffer[i + 7];
                    reading.max = buffer[i + 4] * 256 + buffer[i + 5];
                    return {std::nullopt, reading};
                }
            }
        }
        sleeper_.sleepMicros(kVcpPauseMicros);
    }
    return {VCPError::noReply, {}};
}

std::optional<VCPError> DDCDisplay::set(std::uint8_t code, std::int64_t value) {
    const auto message = vcpWriteMessage(code, value);
    for (int attempt = 0; attempt < kSetAttempts; ++attempt) {
        const bool sent = send(message) == 0;
        sleeper_.sleepMicros(kVcpPauseMicros);
        if (sent) return std::nullopt;
    }
    return VCPError::noReply;
}

std::optional<std::string> DDCDisplay::capabilities() {
    unsigned offset = 0;
    int misses = 0;
    std::vector<std::uint8_t> collected;

    for (;;) {
        // Each exchange stops the read, collects a piece, or is a miss. A miss normally pauses
        // before the next exchange; a well-formed fragment that carries no data does not.
        enum class Outcome { stop, piece, miss, missWithoutPause } outcome = Outcome::miss;

        if (send(capabilityReadMessage(static_cast<std::uint16_t>(offset))) == 0) {
            sleeper_.sleepMicros(kCapabilityPauseMicros);
            std::array<std::uint8_t, kCapabilityReplyLength> buffer{};
            if (receive(buffer.data(), kCapabilityReplyLength) == 0) {
                const auto it = std::find(buffer.begin(), buffer.end(), kCapabilityReplyOpcode);
                const auto j = static_cast<std::size_t>(it - buffer.begin());
                if (it != buffer.end() && j != 0 && j + 2 < buffer.size() &&
                    buffer[j + 1] * 256u + buffer[j + 2] == offset) {
                    const std::size_t n = buffer[j - 1] & 0x7F;
                    if (n <= 3) {
                        outcome = Outcome::stop;
                    } else {
                        // The last of the 38 bytes is never data: it is where the checksum of a
                        // full-size fragment sits.
                        const std::size_t end = std::min<std::size_t>(j + n, buffer.size() - 1);
                        const std::size_t begin = j + 3;
                        if (begin >= end) {
                            outcome = Outcome::missWithoutPause;
                        } else {
                            collected.insert(collected.end(), buffer.begin() + static_cast<std::ptrdiff_t>(begin),
                                             buffer.begin() + static_cast<std::ptrdiff_t>(end));
                            offset += static_cast<unsigned>(end - begin);
                            misses = 0;
                            outcome = looksComplete(collected) ? Outcome::stop : Outcome::piece;
                        }
                    }
                }
            }
        }

        if (outcome == Outcome::stop) break;
        if (outcome == Outcome::miss || outcome == Outcome::missWithoutPause) {
            ++misses;
            if (outcome == Outcome::miss) sleeper_.sleepMicros(kCapabilityPauseMicros);
        }
        if (offset > kCapabilityMaxOffset || misses >= kCapabilityMaxMisses) break;
    }

    std::string text;
    text.reserve(collected.size());
    for (std::uint8_t b : collected) {
        if (b == 0) continue;
        if (b > 0x7F) return std::nullopt;
        text.push_back(static_cast<char>(b));
    }
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace kestrovane
