#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ddc/i2c_transport.h"

namespace kestrovane {

// What an I2C adapter's name (/sys/bus/i2c/devices/i2c-N/name) says about the bus behind it.
enum class AdapterKind {
    display,  // a graphics driver's bus to a monitor (DDC or DisplayPort AUX)
    other,    // SMBus, touchpads, sensors, power controllers, or a name nobody has vouched for
};

// One row of the table that decides: a name matches when it starts with `prefix`. Refusals are
// checked before acceptances, so "AMDGPU SMU" (the GPU's power controller) stays out although
// other "AMDGPU" buses are displays.
struct AdapterNameRule {
    std::string_view prefix;
    AdapterKind kind;
    std::string_view seenOn;  // where such a name comes from
};

// The whole table, refusals first.
std::span<const AdapterNameRule> adapterNameRules();

// Unknown names are `other`: nothing is ever sent to a bus that is not known to lead to a
// monitor, since a write to the wrong chip on a motherboard's SMBus can do real harm.
AdapterKind classifyAdapter(std::string_view name);

// The chip address every monitor answers its EDID at.
inline constexpr std::uint32_t kEdidAddress = 0x50;

// Reads a monitor's EDID over its bus: a one-byte offset write (0) at 0x50, then one read of the
// base block, or of base and first extension block when the base block announces one. Only a
// block with the EDID header and a good checksum counts; absent otherwise. Nothing but that
// offset is ever written.
std::optional<std::vector<std::uint8_t>> readEdidOverBus(I2CTransport& bus);

}  // namespace kestrovane
