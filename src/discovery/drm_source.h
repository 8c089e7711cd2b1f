#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ddc/i2c_transport.h"
#include "discovery/discovery_status.h"
#include "discovery/monitor_source.h"

namespace kestrovane {

// The monitors of a Linux machine, found two ways:
//  1. the kernel's DRM connectors in sysfs: every connected external connector with a `ddc` link
//     to an I2C adapter, in sorted connector order, identified from the EDID in sysfs and reached
//     over the adapter's i2c-dev node;
//  2. then the I2C adapters no connector links to whose name shows a graphics driver (the
//     proprietary NVIDIA driver makes no `ddc` links; monitors behind DisplayPort MST hubs sit on
//     adapters of their own): in adapter number order, each whose bus answers a valid EDID at
//     0x50, identified from that EDID. A monitor whose EDID was already met on the first way, or
//     earlier on this one, is not listed again.
// A bus that cannot be opened leaves its monitor out; the first such failure of the run is
// reported in one line that says what to do (most often: no access to /dev/i2c-*, or the i2c-dev
// module not loaded).
class DrmMonitorSource final : public MonitorSource {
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

    DrmMonitorSource();
    explicit DrmMonitorSource(Options options);
    // The same, with every sysfs and /dev path under `root` (a fixture tree laid out like the
    // real one: root/sys/class/drm, root/sys/bus/i2c/devices, root/dev).
    static Options optionsUnder(const std::filesystem::path& root);

    std::vector<ReachableMonitor> monitors() override;
    // What the last monitors() call met; lastFacts() is the same without the optional.
    std::optional<DiscoveryFacts> facts() const override { return facts_; }
    DiscoveryFacts lastFacts() const { return facts_; }

private:
    std::shared_ptr<I2CTransport> open(const std::string& path);
    void noteFailure(const std::string& path, const OpenError& error);
    std::vector<ReachableMonitor> adapterMonitors(const std::vector<std::string>& linkedBuses,
                                                  std::vector<std::vector<std::uint8_t>>& seen);

    Options options_;
    DiscoveryFacts facts_;
};

}  // namespace kestrovane
