#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "ddc/registry.h"
#include "sim/simulated_monitor.h"

namespace kestrovane {

// The registry walk's entries for simulated monitors: per monitor, a display entry described from
// its configuration followed by an external AV-service entry. Each monitor is made once and lives
// as long as the source, so values written to it survive every refresh.
class SimulatedRegistrySource final : public RegistrySource {
public:
    explicit SimulatedRegistrySource(const std::vector<SimMonitorConfig>& monitors);

    bool canCreateServices() const override { return true; }
    std::vector<RegistryEntry> entries() override;
    std::shared_ptr<I2CTransport> createService(const RegistryEntry& entry) override;

    std::size_t size() const { return monitors_.size(); }
    // The i-th configured monitor, for tests and tools that look behind the I2C traffic.
    const std::shared_ptr<SimulatedMonitor>& monitor(std::size_t i) const { return monitors_.at(i); }

private:
    std::vector<std::shared_ptr<SimulatedMonitor>> monitors_;
};

}  // namespace kestrovane
