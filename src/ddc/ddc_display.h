#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ddc/ddc_link.h"
#include "ddc/display_info.h"
#include "ddc/i2c_transport.h"
#include "platform/clock.h"

namespace kestrovane {

// One reachable monitor and its blocking DDC/CI transactions: read a VCP feature, write a VCP
// feature, read the capability string. What carries over from one transaction to the next lives in
// the display's DDCLink (pauses learned, checksum style, counts of failures), which the display
// service keeps per monitor id across discoveries; a display made without one gets its own, at the
// fixed pace. The display service serialises all calls on its own queue.
//
// Every reply's checksum is checked (see DDCLink::acceptReply): a reply that fails it is retried
// like a missing one and never becomes a value.
//
// All I2C traffic goes through `service`. A null service behaves like a machine without the
// I2C entry points: every transfer fails, and every operation runs its full attempts and pauses.
//
// The three transactions are virtual for displays that answer the same questions by other means
// (a laptop's built-in panel, whose backlight is not on any DDC/CI bus): the display service
// treats every display alike.
class DDCDisplay {
public:
    // notTaken: the monitor took the write without complaint but a read-back shows it kept another
    // value (seen only where writes are read back).
    enum class VCPError { noReply, unsupported, notTaken };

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
    virtual ~DDCDisplay() = default;
    DDCDisplay(const DDCDisplay&) = delete;
    DDCDisplay& operator=(const DDCDisplay&) = delete;

    const DisplayInfo& info() const { return info_; }
    // The bus this display's traffic goes over: displays that share one must not be talked to at
    // the same time. Only compared, never used through.
    const void* bus() const { return transport_.get(); }

    // Current and maximum value of one VCP feature. Blocks for the reply pause (50 ms at the fixed
    // pace).
    virtual GetResult get(std::uint8_t code);
    // Writes bits 0-15 of `value` to one VCP feature. Blocks for the write pause (50 ms at the
    // fixed pace). With `mayReadBack`, a write made at a pause shorter than nominal may be read
    // back to learn whether the monitor took it (never ask it for a code whose reading differs
    // from what was written, such as the input source or a reset); a code seen to ignore writes
    // is read back after every write. When the value read back is still not the one written after
    // a second try, the result is notTaken and `monitorValue` (if given) gets what the monitor
    // keeps.
    virtual std::optional<VCPError> set(std::uint8_t code, std::int64_t value, bool mayReadBack = false,
                                        int* monitorValue = nullptr);
    // The monitor's capability string; absent when nothing usable came back.
    virtual std::optional<std::string> capabilities();

    // Message builders (length byte, opcode and operands, checksum), exposed for tests and tools.
    static std::vector<std::uint8_t> vcpReadMessage(std::uint8_t code);
    static std::vector<std::uint8_t> vcpWriteMessage(std::uint8_t code, std::int64_t value);
    static std::vector<std::uint8_t> capabilityReadMessage(std::uint16_t offset);

    // The DDC/CI reply checksum of a reply whose length byte is `lengthByte` and whose payload
    // follows, taken with `host` as the host's address (0x50 as DDC/CI says; 0x51 for the variant).
    static std::uint8_t replyChecksum(std::uint8_t host, std::uint8_t lengthByte, const std::uint8_t* payload,
                                      std::size_t n);

    DDCLink& link() { return *link_; }
    const DDCLink& link() const { return *link_; }
    const std::shared_ptr<DDCLink>& sharedLink() const { return link_; }
    // Talks through `link` from now on (the display service's record for this monitor id).
    void useLink(std::shared_ptr<DDCLink> link);

private:
    struct ReadOutcome {
        GetResult result;
        bool answered = false;      // something came back from the monitor, right or wrong
        bool firstUnheard = false;  // the first request got the null message: the monitor never took it
    };
    // What came just before a read: another read, a write with this pause (its first request may
    // have come too soon after it), or the write it reads back (whose own logic takes the blame).
    struct After {
        std::optional<std::uint32_t> writePause;
        bool readBack = false;
    };
    ReadOutcome read(std::uint8_t code, After after);
    int send(const std::vector<std::uint8_t>& message);
    int receive(std::uint8_t* buffer, std::uint32_t length);

    DisplayInfo info_;
    std::shared_ptr<I2CTransport> transport_;
    Sleeper& sleeper_;
    std::shared_ptr<DDCLink> link_;
};

using VCPError = DDCDisplay::VCPError;

}  // namespace kestrovane
