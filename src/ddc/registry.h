#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ddc/ddc_display.h"
#include "ddc/i2c_transport.h"
#include "platform/clock.h"

namespace kestrovane {

struct RegistryValue;

// The properties of a registry entry, by key. A dictionary value may itself hold dictionaries.
using RegistryDict = std::map<std::string, RegistryValue, std::less<>>;

// A property value of a registry entry: text, integer, or dictionary of further properties.
// Dictionaries sit behind a shared, immutable pointer, which keeps the type recursive without
// relying on standard containers of incomplete types, and keeps copies cheap.
struct RegistryValue {
    std::variant<std::string, std::int64_t, std::shared_ptr<const RegistryDict>> v;

    RegistryValue(std::string text) : v(std::move(text)) {}
    RegistryValue(const char* text) : v(std::string(text)) {}
    RegistryValue(std::int64_t number) : v(number) {}
    RegistryValue(int number) : v(std::int64_t{number}) {}
    RegistryValue(RegistryDict dict);

    // The value as the type asked for, or null when it holds another type.
    const std::string* text() const { return std::get_if<std::string>(&v); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&v); }
    const RegistryDict* dict() const;
};

// One entry of the registry walk: a display entry (with "DisplayAttributes") or an AV-service
// entry (with "Location"), or anything else, which the walk passes over.
struct RegistryEntry {
    std::string name;
    RegistryDict properties;
    // What the source needs to open this entry's service (a device path, an index); the walk
    // never looks inside.
    std::string handle;
};

// Where the registry walk gets its entries and services from: the operating system's device tree,
// a fixture, or the simulated monitors.
class RegistrySource {
public:
    virtual ~RegistrySource() = default;
    // False when services can never be created here; the walk then returns nothing at once.
    virtual bool canCreateServices() const = 0;
    // Every entry, depth first, so that a monitor's display entry comes before its AV service.
    // Empty when the entries cannot be listed.
    virtual std::vector<RegistryEntry> entries() = 0;
    // The I2C path to the monitor behind an AV-service entry; null when it cannot be opened.
    virtual std::shared_ptr<I2CTransport> createService(const RegistryEntry& entry) = 0;
};

namespace DDCRegistry {

// Entry names that describe a display.
bool isDisplayEntryName(const std::string& name);
// The name of the entry through which I2C traffic reaches a monitor.
inline constexpr const char* kAVServiceName = "DCPAVServiceProxy";

// One DDCDisplay per external monitor that can be reached, in walk order, each carrying the
// identity of the display entry seen last before its AV service. Never fails; nothing is kept
// between calls.
std::vector<std::shared_ptr<DDCDisplay>> displays(RegistrySource& source, Sleeper& sleeper);

}  // namespace DDCRegistry

}  // namespace kestrovane
