#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ddc/discovery_status.h"
#include "ddc/registry.h"

namespace kestrovane {

// The registry walk's entries on Linux, found two ways:
//  1. the kernel's DRM connectors in sysfs: every connected connector with a `ddc` link to an I2C
//     adapter gives, in sorted connector order, a display entry ("dispextN") described from the
//     EDID in sysfs, followed by an AV-service entry whose handle is the adapter's i2c-dev node;
//  2. the I2C adapters no connector links to whose name shows a graphics driver (the proprietary
//     NVIDIA driver makes no `ddc` links; monitors behind DisplayPort MST hubs sit on adapters of
//     their own): in adapter number order, each whose bus answers a valid EDID at 0x50 gives the
//     same pair of entries, described from that EDID. A monitor whose EDID was already met on
//     the first way, or earlier on this one, is not listed again.
class DrmRegistrySource final : public RegistrySource {
public:
    struct OpenError {
        enum class Kind { missing, denied, other };
        Kind kind = Kind::other;
        std::string text;  // a sentence the user can act on
    };
    // Opens an i2c-dev node; null and the cause on failure.
    using Opener = std::function<std::shared_ptr<I2CTransport>(const std::string& devicePath, OpenError* error)>;

    struct Options {
        std::filesystem::path sysRoot = "/sys/class/drm";
        std::filesystem::path i2cRoot = "/sys/bus/i2c/devices";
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
    // The same, with every sysfs and /dev path under `root` (a fixture tree laid out like the
    // real one: root/sys/class/drm, root/sys/bus/i2c/devices, root/dev).
    static Options optionsUnder(const std::filesystem::path& root);

    bool canCreateServices() const override { return true; }
    std::vector<RegistryEntry> entries() override;
    // Opens the bus of an AV-service entry. When that fails (most often no access to /dev/i2c-*
    // or the i2c-dev module not loaded) the monitor is left out, and the first failure of the run
    // is reported in one line that says what to do.
    std::shared_ptr<I2CTransport> createService(const RegistryEntry& entry) override;

    // What the last walk (entries() and the createService calls after it) met.
    DiscoveryFacts lastFacts() const { return facts_; }

private:
    void noteFailure(const std::string& path, const OpenError& error);
    void addAdapterMonitors(const std::vector<std::string>& linkedBuses, std::vector<std::vector<std::uint8_t>>& seen,
                            std::vector<RegistryEntry>& result, int& index);

    Options options_;
    DiscoveryFacts facts_;
    // Buses opened to read their EDID, kept for createService so that they are not opened twice.
    std::map<std::string, std::shared_ptr<I2CTransport>> probed_;
};

}  // namespace kestrovane
