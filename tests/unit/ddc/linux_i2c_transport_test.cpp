#include "ddc/linux_i2c_transport.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "ddc/ddc_display.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace kestrovane::test {
namespace {

TEST(LinuxI2CTransport, MissingDevicePointsAtTheKernelModule) {
    TempDir dir;
    std::string error;
    auto transport = LinuxI2CTransport::open((dir.path() / "i2c-9").string(), &error);
    EXPECT_EQ(transport, nullptr);
    EXPECT_NE(error.find("i2c-9"), std::string::npos) << error;
    EXPECT_NE(error.find("i2c-dev"), std::string::npos) << error;
    // No error text requested: still a clean failure.
    EXPECT_EQ(LinuxI2CTransport::open((dir.path() / "i2c-9").string(), nullptr), nullptr);
}

TEST(LinuxI2CTransport, UnreadableDevicePointsAtPermissions) {
    if (::geteuid() == 0) GTEST_SKIP() << "root opens any file; permission errors cannot be produced";
    TempDir dir;
    auto path = dir.path() / "i2c-3";
    std::ofstream(path).put('x');
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    std::string error;
    EXPECT_EQ(LinuxI2CTransport::open(path.string(), &error), nullptr);
    EXPECT_NE(error.find("i2c group"), std::string::npos) << error;
    EXPECT_NE(error.find("uaccess"), std::string::npos) << error;
}

// A file that is not an i2c-dev device opens, but cannot select the chip: nothing may reach it and
// every transfer reports failure.
TEST(LinuxI2CTransport, TransfersFailWhenTheChipCannotBeSelected) {
    TempDir dir;
    auto path = dir.path() / "not-a-bus";
    { std::ofstream(path) << "0123456789abcdef"; }
    std::string error;
    auto transport = LinuxI2CTransport::open(path.string(), &error);
    ASSERT_NE(transport, nullptr) << error;
    EXPECT_EQ(transport->devicePath(), path.string());

    const std::uint8_t message[] = {0x82, 0x01, 0x10, 0xAC};
    EXPECT_NE(transport->write(0x37, 0x51, message, 4), 0);
    std::uint8_t buffer[12] = {};
    EXPECT_NE(transport->read(0x37, 0x51, buffer, 12), 0);
    EXPECT_EQ(buffer[0], 0);                           // the file's bytes were not read as an answer
    EXPECT_EQ(std::filesystem::file_size(path), 16u);  // and nothing was written into it

    RecordingSleeper sleeper;
    DDCDisplay display{DisplayInfo{}, transport, sleeper};
    EXPECT_EQ(display.get(0x10).error, VCPError::noReply);
    EXPECT_EQ(display.capabilities(), std::nullopt);
}

TEST(LinuxI2CTransport, PipeCannotTakeTheIoctlEither) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto path = "/proc/self/fd/" + std::to_string(fds[1]);
    auto transport = LinuxI2CTransport::open(path, nullptr);
    ASSERT_NE(transport, nullptr);
    const std::uint8_t message[] = {0x82, 0x01, 0x10, 0xAC};
    EXPECT_NE(transport->write(0x37, 0x51, message, 4), 0);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace kestrovane::test
