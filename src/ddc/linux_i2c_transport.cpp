/*
 * Carries messages to and reads from the chips on one I2C adapter through its device node. Objects
 * come only from open(), which hands over a valid descriptor that the destructor closes. write()
 * refuses unwanted requests and builds its message before taking the mutex. Both directions then
 * select the chip and transfer under that one lock, since the selected address belongs to the
 * descriptor and another thread could change it in between.
 */
#include "ddc/linux_i2c_transport.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace kestrovane {

namespace {

constexpr int kTransferFailed = -1;
constexpr std::uint32_t kDisplayAddress = 0x37;
constexpr std::uint32_t kEdidAddress = 0x50;

std::string openErrorText(const std::string& path, int err) {
    // These groups match isMissingNode and isPermissionError, so a code moved here has to move
    // there too, or the text and the reported cause disagree.
    switch (err) {
        case EACCES:
        case EPERM:
            return "no permission to open " + path +
                   ": add the user to the i2c group, or install a udev rule that grants the seat user "
                   "access (uaccess) to i2c devices";
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return path + " does not exist: load the i2c-dev kernel module (modprobe i2c-dev)";
        default:
            return "cannot open " + path + ": " + std::strerror(err);
    }
}

}  // namespace

bool LinuxI2CTransport::isMissingNode(int err) {
    return err == ENOENT || err == ENODEV || err == ENXIO;
}

bool LinuxI2CTransport::isPermissionError(int err) {
    return err == EACCES || err == EPERM;
}

std::shared_ptr<LinuxI2CTransport> LinuxI2CTransport::open(const std::string& devicePath, std::string* error,
                                                           int* errnoOut) {
    int fd;
    do {
        fd = ::open(devicePath.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved at once, because building the error text makes calls that may change errno.
        const int err = errno;
        if (errnoOut) *errnoOut = err;
        if (error) *error = openErrorText(devicePath, err);
        return nullptr;
    }
    return std::shared_ptr<LinuxI2CTransport>(new LinuxI2CTransport(fd, devicePath));
}

LinuxI2CTransport::LinuxI2CTransport(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

LinuxI2CTransport::~LinuxI2CTransport() {
    ::close(fd_);
}

bool LinuxI2CTransport::selectChip(std::uint32_t chip) {
    // I2C_SLAVE takes the 7-bit address as the ioctl's long argument.
    return ::ioctl(fd_, I2C_SLAVE, static_cast<unsigned long>(chip)) == 0;
}

int LinuxI2CTransport::write(std::uint32_t chip, std::uint32_t dataAddress, const std::uint8_t* bytes,
                             std::uint32_t length) {
    // The address travels as a single byte; without this check 0x151 would be cut to 0x51 and
    // sent.
    if (dataAddress > 0xFF) return kTransferFailed;
    const bool ddcMessage = chip == kDisplayAddress;
    const bool edidOffset = chip == kEdidAddress && length == 0;
    if (!ddcMessage && !edidOffset) return kTransferFailed;
    std::vector<std::uint8_t> wire;
    wire.reserve(std::size_t{length} + 1);
    wire.push_back(static_cast<std::uint8_t>(dataAddress));
    wire.insert(wire.end(), bytes, bytes + length);

    std::lock_guard lock(mutex_);
    if (!selectChip(chip)) return kTransferFailed;
    ssize_t written;
    do {
        written = ::write(fd_, wire.data(), wire.size());
    } while (written < 0 && errno == EINTR);
    // The count includes the address byte: a 5-byte payload must report 6 written. A short write
    // counts as a failure and the rest is not sent.
    return written == static_cast<ssize_t>(wire.size()) ? 0 : kTransferFailed;
}

int LinuxI2CTransport::read(std::uint32_t chip, std::uint32_t /*offset*/, std::uint8_t* buffer, std::uint32_t length) {
    std::lock_guard lock(mutex_);
    if (!selectChip(chip)) return kTransferFailed;
    ssize_t got;
    do {
        got = ::read(fd_, buffer, length);
    } while (got < 0 && errno == EINTR);
    // A short read fails as a whole, though the start of the buffer may already have been
    // overwritten.
    return got == static_cast<ssize_t>(length) ? 0 : kTransferFailed;
}

}  // namespace kestrovane
