#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ddc/display_info.h"
#include "ddc/i2c_transport.h"
#include "platform/clock.h"

namespace kestrovane {

// One reachable monitor and its blocking DDC/CI transactions: read a VCP feature, write a VCP
// feature, read the capability string. Every transaction is self-contained (no cache, no lock,
// no remembered error); the display service serialises all calls on its own queue.
//
// All I2C traffic goes through `service`. A null service behaves like a machine without the
// I2C entry points: every transfer fails, and every operation runs its full attempts and pauses.
class DDCDisplay {
public:
    enum class VCPError { noReply, unsupported };

    struct Reading {
        int cur = 0;
        int max = 0;
        friend bool operator==(const Reading&, const Reading&) = default;
    };

    struct GetResult {
        std::optional<VCPError> error;
        Reading reading;
        bool ok() const { return !error; }
    };

    // The DDC/CI display address (0x6E as an 8-bit write address) and the host source address,
    // which goes on the wire before every message.
    static constexpr std::uint32_t kChipAddress = 0x37;
    static constexpr std::uint32_t kHostAddress = 0x51;

    DDCDisplay(DisplayInfo info, std::shared_ptr<I2CTransport> service, Sleeper& sleeper);

    const DisplayInfo& info() const { return info_; }
    // The bus this display's traffic goes over: displays that share one must not be talked to at
    // the same time. Only compared, never used through.
    const void* bus() const { return service_.get(); }

    // Current and maximum value of one VCP feature. Blocks at least 50 ms.
    GetResult get(std::uint8_t code);
    // Writes bits 0-15 of `value` to one VCP feature. Blocks at least 50 ms.
    std::optional<VCPError> set(std::uint8_t code, std::int64_t value);
    // The monitor's capability string; absent when nothing usable came back.
    std::optional<std::string> capabilities();

    // Message builders (length byte, opcode and operands, checksum), exposed for tests and tools.
    static std::vector<std::uint8_t> vcpReadMessage(std::uint8_t code);
    static std::vector<std::uint8_t> vcpWriteMessage(std::uint8_t code, std::int64_t value);
    static std::vector<std::uint8_t> capabilityReadMessage(std::uint16_t offset);

private:
    int send(const std::vector<std::uint8_t>& message);
    int receive(std::uint8_t* buffer, std::uint32_t length);

    DisplayInfo info_;
    std::shared_ptr<I2CTransport> service_;
    Sleeper& sleeper_;
};

using VCPError = DDCDisplay::VCPError;

}  // namespace kestrovane
