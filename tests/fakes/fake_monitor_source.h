#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/monitor_source.h"

namespace kestrovane::test {

// A transport that only remembers which monitor it belongs to and what was written to it.
class TaggedTransport final : public I2CTransport {
public:
    explicit TaggedTransport(std::string name) : tag(std::move(name)) {}
    int write(std::uint32_t, std::uint32_t, const std::uint8_t* bytes, std::uint32_t length) override {
        written.emplace_back(bytes, bytes + length);
        return 0;
    }
    int read(std::uint32_t, std::uint32_t, std::uint8_t*, std::uint32_t) override { return -1; }

    std::string tag;
    std::vector<std::vector<std::uint8_t>> written;
};

// Monitors given as a list of (identity, tag); each call hands out the same transports.
class ListedMonitorSource final : public MonitorSource {
public:
    void add(std::optional<MonitorIdentity> identity, std::string tag) {
        identities.push_back(std::move(identity));
        transports.push_back(std::make_shared<TaggedTransport>(std::move(tag)));
    }
    std::vector<ReachableMonitor> monitors() override {
        ++calls;
        std::vector<ReachableMonitor> out;
        for (std::size_t i = 0; i < identities.size(); ++i) out.push_back({identities[i], transports[i]});
        return out;
    }

    std::vector<std::optional<MonitorIdentity>> identities;
    std::vector<std::shared_ptr<TaggedTransport>> transports;
    int calls = 0;
};

}  // namespace kestrovane::test
