#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "discovery/monitor_source.h"
#include "sim/simulated_monitor.h"

namespace kestrovane {

// Simulated monitors as a monitor source, in the order they are configured, each identified by
// its configuration. Each monitor is made once and lives as long as the source, so values written
// to it survive every refresh.
class SimulatedMonitorSource final : public MonitorSource {
public:
    // `clock` is what the monitors time their replies by (see SimMonitorConfig::minPauseMs).
    explicit SimulatedMonitorSource(const std::vector<SimMonitorConfig>& monitors,
                                    const Clock& clock = SteadyClock::instance());

    std::vector<ReachableMonitor> monitors() override;

    std::size_t size() const { return monitors_.size(); }
    // The i-th configured monitor, for tests and tools that look behind the I2C traffic.
    const std::shared_ptr<SimulatedMonitor>& monitor(std::size_t i) const { return monitors_.at(i); }

private:
    std::vector<std::shared_ptr<SimulatedMonitor>> monitors_;
};

}  // namespace kestrovane
