#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ddc/i2c_transport.h"

namespace kestrovane {

// DDC/CI over the kernel's i2c-dev interface (/dev/i2c-N, module i2c-dev). Each transfer selects
// the chip with the I2C_SLAVE ioctl and moves the whole message in one write() or one read(), so
// each request and each answer is a single I2C transaction, as DDC/CI requires.
class LinuxI2CTransport final : public I2CTransport {
public:
    // Opens `devicePath` for reading and writing. On failure returns nullptr and, when `error` is
    // given, a sentence the user can act on (permissions, missing module).
    static std::shared_ptr<LinuxI2CTransport> open(const std::string& devicePath, std::string* error,
                                                   int* errnoOut = nullptr);
    // The causes of a failed open that the user can fix: the node is not there (the module is
    // not loaded), or this user may not open it.
    static bool isMissingNode(int err);
    static bool isPermissionError(int err);

    ~LinuxI2CTransport() override;
    LinuxI2CTransport(const LinuxI2CTransport&) = delete;
    LinuxI2CTransport& operator=(const LinuxI2CTransport&) = delete;

    // Sends `dataAddress` followed by the bytes in one transaction. Non-zero when the chip cannot
    // be selected or fewer bytes than asked went out. Only two kinds of write ever reach a bus:
    // DDC/CI messages to the display address and the bare one-byte offset to the EDID address;
    // anything else is refused before it is sent, since a stray write on a bus shared with
    // other chips can do harm.
    int write(std::uint32_t chip, std::uint32_t dataAddress, const std::uint8_t* bytes, std::uint32_t length) override;
    // Reads `length` bytes in one transaction. `offset` is not sent: a DDC/CI answer is read
    // straight from the display address without a sub-address, and a plain i2c-dev read() has no
    // way to put one on the wire anyway (that would need a combined I2C_RDWR transaction, which
    // monitors do not expect). Non-zero when fewer bytes than asked came back.
    int read(std::uint32_t chip, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length) override;

    const std::string& devicePath() const { return path_; }

private:
    LinuxI2CTransport(int fd, std::string path);
    bool selectChip(std::uint32_t chip);

    int fd_;
    std::string path_;
    std::mutex mutex_;  // keeps the chip selection and its transfer together
};

}  // namespace kestrovane
