#pragma once

#include <cstdint>

namespace kestrovane {

// The I2C path to one monitor's DDC/CI channel. Every request goes out in one write and every
// answer comes back in one read. A status of 0 means the transfer took place; anything else means
// it did not.
class I2CTransport {
public:
    virtual ~I2CTransport() = default;

    // Sends `length` bytes to `chip`; `dataAddress` goes on the wire before them.
    virtual int write(std::uint32_t chip, std::uint32_t dataAddress, const std::uint8_t* bytes,
                      std::uint32_t length) = 0;
    // Reads `length` bytes from `chip` into `buffer`; `offset` is the address the read is made at.
    virtual int read(std::uint32_t chip, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length) = 0;
};

}  // namespace kestrovane
