#include "sim/simulated_source.h"

namespace kestrovane {

SimulatedMonitorSource::SimulatedMonitorSource(const std::vector<SimMonitorConfig>& monitors, const Clock& clock) {
    monitors_.reserve(monitors.size());
    for (const SimMonitorConfig& config : monitors)
        monitors_.push_back(std::make_shared<SimulatedMonitor>(config, clock));
}

std::vector<ReachableMonitor> SimulatedMonitorSource::monitors() {
    std::vector<ReachableMonitor> result;
    result.reserve(monitors_.size());
    for (const auto& monitor : monitors_) {
        const SimMonitorConfig& config = monitor->config();
        // A monitor configured without a name is shown the way a nameless real one is.
        result.push_back({MonitorIdentity{config.name, config.vendor, config.product, config.serial}, monitor});
    }
    return result;
}

}  // namespace kestrovane
