#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "host/audio_device.h"

namespace kestrovane::test {

// One audio property of a fake device, with every way the platform calls can answer.
struct FakeProperty {
    bool has = true;
    std::optional<bool> settable = true;  // nothing: the settable query fails
    bool readable = true;
    bool acceptsWrites = true;
    float floatValue = 0.0F;
    std::uint32_t u32Value = 0;
};

struct RecordedWrite {
    std::uint32_t device;
    AudioAddress address;
    float floatValue;
    std::uint32_t u32Value;
    friend bool operator==(const RecordedWrite&, const RecordedWrite&) = default;
};

// A table-driven audio system: one default device with the properties the test gives it. Records
// every read and write.
class FakeAudioSystem final : public AudioSystem {
public:
    std::optional<std::uint32_t> device = 42;
    std::map<std::pair<std::uint32_t, std::uint32_t>, FakeProperty> properties;  // (selector, element)
    std::vector<RecordedWrite> writes;
    std::vector<AudioAddress> reads;
    int defaultDeviceLookups = 0;

    void set(std::uint32_t selector, std::uint32_t element, FakeProperty p) { properties[{selector, element}] = p; }

    std::optional<std::uint32_t> defaultOutputDevice() override {
        ++defaultDeviceLookups;
        return device;
    }
    bool has(std::uint32_t dev, AudioAddress a) override { return find(dev, a) != nullptr && find(dev, a)->has; }
    std::optional<bool> isSettable(std::uint32_t dev, AudioAddress a) override {
        const FakeProperty* p = find(dev, a);
        return p != nullptr ? p->settable : std::nullopt;
    }
    std::optional<float> getFloat(std::uint32_t dev, AudioAddress a) override {
        reads.push_back(a);
        const FakeProperty* p = find(dev, a);
        if (p == nullptr || !p->readable) return std::nullopt;
        return p->floatValue;
    }
    std::optional<std::uint32_t> getU32(std::uint32_t dev, AudioAddress a) override {
        reads.push_back(a);
        const FakeProperty* p = find(dev, a);
        if (p == nullptr || !p->readable) return std::nullopt;
        return p->u32Value;
    }
    bool setFloat(std::uint32_t dev, AudioAddress a, float v) override {
        writes.push_back({dev, a, v, 0});
        const FakeProperty* p = find(dev, a);
        return p != nullptr && p->acceptsWrites;
    }
    bool setU32(std::uint32_t dev, AudioAddress a, std::uint32_t v) override {
        writes.push_back({dev, a, 0.0F, v});
        const FakeProperty* p = find(dev, a);
        return p != nullptr && p->acceptsWrites;
    }

private:
    // Properties exist only on the default device and only in the output scope.
    const FakeProperty* find(std::uint32_t dev, AudioAddress a) const {
        if (!device || dev != *device || a.scope != AudioScope::output) return nullptr;
        const auto it = properties.find({a.selector, a.element});
        return it == properties.end() ? nullptr : &it->second;
    }
};

}  // namespace kestrovane::test
