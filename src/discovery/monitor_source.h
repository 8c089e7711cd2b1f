#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ddc/ddc_display.h"
#include "ddc/display_info.h"
#include "ddc/i2c_transport.h"
#include "discovery/discovery_status.h"
#include "platform/clock.h"

namespace kestrovane {

// What a monitor says about itself (its EDID, or a simulation file): the raw material of its
// DisplayInfo. Numbers the monitor does not report are 0; a name it does not give is empty.
struct MonitorIdentity {
    std::string name;
    std::int64_t vendor = 0;
    std::int64_t product = 0;
    std::int64_t serial = 0;

    friend bool operator==(const MonitorIdentity&, const MonitorIdentity&) = default;
};

// One monitor that can be talked to right now. `identity` is absent when nothing at all is known
// about the monitor; `transport` is never null and may be shared by monitors on one bus.
struct ReachableMonitor {
    std::optional<MonitorIdentity> identity;
    std::shared_ptr<I2CTransport> transport;
};

// Where the monitors come from: the machine's display buses, or the simulator. Called on the
// "ddc" queue only.
class MonitorSource {
public:
    virtual ~MonitorSource() = default;
    // The monitors reachable now, in an order that stays the same from one call to the next while
    // the same monitors are attached: ids of unidentified and duplicate monitors depend on it.
    // Never fails; a monitor that cannot be reached is left out.
    virtual std::vector<ReachableMonitor> monitors() = 0;
    // What the last monitors() call met on its way; absent for sources without buses.
    virtual std::optional<DiscoveryFacts> facts() const { return std::nullopt; }
};

// The ids and names phones see, for monitors in source order: "%04x-%04x-%08x" of vendor,
// product and serial (each as an unsigned 32-bit number); "unknown-N" for a monitor without
// identity, N its position; a second sighting of an id gets "-N" appended, N its position; a
// missing name reads "Display". Ids key the per-monitor settings, so these rules never change.
std::vector<DisplayInfo> identify(std::span<const std::optional<MonitorIdentity>> monitors);

// One DDCDisplay per monitor of one monitors() call, each talking over its own transport.
std::vector<std::shared_ptr<DDCDisplay>> discoverDisplays(MonitorSource& source, Sleeper& sleeper);

}  // namespace kestrovane
