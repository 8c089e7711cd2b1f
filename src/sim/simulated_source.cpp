#include "sim/simulated_source.h"

#include <charconv>
#include <string>

namespace kestrovane {

SimulatedRegistrySource::SimulatedRegistrySource(const std::vector<SimMonitorConfig>& monitors) {
    monitors_.reserve(monitors.size());
    for (const SimMonitorConfig& config : monitors) monitors_.push_back(std::make_shared<SimulatedMonitor>(config));
}

std::vector<RegistryEntry> SimulatedRegistrySource::entries() {
    std::vector<RegistryEntry> result;
    result.reserve(monitors_.size() * 2);
    for (std::size_t i = 0; i < monitors_.size(); ++i) {
        const SimMonitorConfig& config = monitors_[i]->config();
        RegistryDict product;
        // A monitor configured without a name is shown the way a nameless real one is.
        if (!config.name.empty()) product.emplace("ProductName", config.name);
        product.emplace("LegacyManufacturerID", config.vendor);
        product.emplace("ProductID", config.product);
        product.emplace("SerialNumber", config.serial);

        RegistryEntry display;
        display.name = "dispext" + std::to_string(i);
        display.properties.emplace("DisplayAttributes",
                                   RegistryDict{{"ProductAttributes", RegistryValue(std::move(product))}});
        result.push_back(std::move(display));

        RegistryEntry service;
        service.name = DDCRegistry::kAVServiceName;
        service.properties.emplace("Location", "External");
        service.handle = std::to_string(i);
        result.push_back(std::move(service));
    }
    return result;
}

std::shared_ptr<I2CTransport> SimulatedRegistrySource::createService(const RegistryEntry& entry) {
    std::size_t index = 0;
    const char* first = entry.handle.data();
    const char* last = first + entry.handle.size();
    const auto [end, ec] = std::from_chars(first, last, index);
    if (ec != std::errc{} || end != last || index >= monitors_.size()) return nullptr;
    return monitors_[index];
}

}  // namespace kestrovane
