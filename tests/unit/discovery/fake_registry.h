#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ddc/registry.h"

namespace kestrovane::test {

// A transport that only remembers which entry it was opened for and what was written to it.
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

// Entries given as a list; services open unless their handle is listed as failing.
class FakeRegistrySource final : public RegistrySource {
public:
    bool canCreateServices() const override { return canCreate; }
    std::vector<RegistryEntry> entries() override {
        ++entriesCalls;
        return list;
    }
    std::shared_ptr<I2CTransport> createService(const RegistryEntry& entry) override {
        opened.push_back(entry.handle);
        if (failing.contains(entry.handle)) return nullptr;
        auto transport = std::make_shared<TaggedTransport>(entry.handle);
        transports.push_back(transport);
        return transport;
    }

    bool canCreate = true;
    std::vector<RegistryEntry> list;
    std::set<std::string> failing;
    int entriesCalls = 0;
    std::vector<std::string> opened;
    std::vector<std::shared_ptr<TaggedTransport>> transports;
};

}  // namespace kestrovane::test
