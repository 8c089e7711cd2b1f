#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ddc/registry.h"

namespace kestrovane {

// The registry walk's entries on Linux, read from the kernel's DRM connectors in sysfs. Every
// connected connector with a `ddc` link to an I2C adapter gives, in sorted connector order, a
// display entry ("dispextN") described from its EDID, followed by an AV-service entry whose handle
// is the adapter's i2c-dev node (/dev/i2c-N).
class DrmRegistrySource final : public RegistrySource {
public:
    // Opens an i2c-dev node; null and a sentence for the user on failure.
    using Opener = std::function<std::shared_ptr<I2CTransport>(const std::string& devicePath, std::string* error)>;

    struct Options {
        std::filesystem::path sysRoot = "/sys/class/drm";
        std::filesystem::path devRoot = "/dev";
        // Default: LinuxI2CTransport::open.
        Opener open;
        // Where the one notice about unreachable buses goes. Default: a line on standard output.
        std::function<void(std::string_view)> notify;
        // Set once the notice has been given. Default: one flag for the whole process, so a source
        // made for every refresh still tells the user only once per run.
        std::shared_ptr<std::atomic<bool>> noticeGiven;
    };

    DrmRegistrySource();
    explicit DrmRegistrySource(Options options);

    bool canCreateServices() const override { return true; }
    std::vector<RegistryEntry> entries() override;
    // Opens the bus of an AV-service entry. When that fails (most often no access to /dev/i2c-*
    // or the i2c-dev module not loaded) the monitor is left out, and the first failure of the run
    // is reported in one line that says what to do.
    std::shared_ptr<I2CTransport> createService(const RegistryEntry& entry) override;

private:
    Options options_;
};

}  // namespace kestrovane
