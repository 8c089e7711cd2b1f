/*
 * Picks out the I2C adapters that belong to graphics drivers by their names, and reads a monitor's
 * EDID straight off a bus. The monitor search uses the two in that order: an adapter's name has to
 * pass the table before its bus is opened and read. Reading goes in two stages, the base block
 * first and then, if it announces extensions, a longer transfer that replaces it only when it
 * checks out.
 */
#include "discovery/i2c_adapters.h"

#include <algorithm>
#include <array>

#include "discovery/edid.h"

namespace kestrovane {

namespace {

// Prefixes are case-sensitive. None of them begins another, so a name matches at most one rule; if
// a new prefix overlaps an old one, whichever stands first decides.
constexpr std::array kRules = {
    // Refused, whatever else the name says.
    AdapterNameRule{"SMBus", AdapterKind::other, "i801, PIIX4, nForce and other chipset SMBus controllers"},
    AdapterNameRule{"AMDGPU SMU", AdapterKind::other, "amdgpu: the GPU's power-management controller"},
    AdapterNameRule{"Synopsys DesignWare", AdapterKind::other, "i2c-designware: touchpads, sensors"},
    AdapterNameRule{"i2c-designware", AdapterKind::other, "i2c-designware on some ACPI machines"},
    AdapterNameRule{"ELAN", AdapterKind::other, "touchpad controllers"},
    AdapterNameRule{"AMD ISP", AdapterKind::other, "amdgpu: camera image processor"},
    AdapterNameRule{"Intel PCH", AdapterKind::other, "chipset serial-bus controllers"},
    // Accepted: buses that graphics drivers register for their outputs.
    AdapterNameRule{"NVIDIA i2c adapter", AdapterKind::display, "the proprietary NVIDIA driver (no DRM ddc link)"},
    AdapterNameRule{"nvkm-", AdapterKind::display, "nouveau: DDC buses and DisplayPort AUX"},
    AdapterNameRule{"i915 gmbus", AdapterKind::display, "i915: the GMBUS DDC pins of each port"},
    AdapterNameRule{"DPDDC-", AdapterKind::display, "i915 before 5.x: DisplayPort AUX"},
    AdapterNameRule{"AUX ", AdapterKind::display, "i915: DisplayPort AUX (\"AUX B/DDI B/PHY B\")"},
    AdapterNameRule{"DPMST", AdapterKind::display, "any DRM driver: a monitor behind a DisplayPort MST hub or dock"},
    AdapterNameRule{"AMDGPU DM", AdapterKind::display, "amdgpu display core: DDC and AUX buses"},
    AdapterNameRule{"amdgpu_dm", AdapterKind::display, "amdgpu display core, older kernels"},
    AdapterNameRule{"Radeon i2c", AdapterKind::display, "radeon"},
    AdapterNameRule{"radeon", AdapterKind::display, "radeon: DisplayPort AUX"},
    AdapterNameRule{"ast i2c", AdapterKind::display, "ast: server BMC graphics"},
    AdapterNameRule{"DP aux", AdapterKind::display, "DRM DisplayPort helpers on other drivers"},
};

// Replaces the contents of `out`. After false it may hold zeros instead of an answer, so callers
// must not use it.
bool readFully(I2CTransport& bus, std::vector<std::uint8_t>& out, std::size_t length) {
    out.assign(length, 0);
    // The offset goes out as the data address of an otherwise empty write: one byte, 0.
    static constexpr std::uint8_t kNothing = 0;
    // Setting the offset before each read makes the second, longer read start at the header again
    // instead of where the first one stopped.
    if (bus.write(kEdidAddress, 0x00, &kNothing, 0) != 0) return false;
    return bus.read(kEdidAddress, 0x00, out.data(), static_cast<std::uint32_t>(length)) == 0;
}

}  // namespace

std::span<const AdapterNameRule> adapterNameRules() {
    return kRules;
}

// A name that matches no rule, including an empty one, counts as other, so unknown adapters are
// not probed.
AdapterKind classifyAdapter(std::string_view name) {
    for (const AdapterNameRule& rule : kRules) {
        if (name.starts_with(rule.prefix)) return rule.kind;
    }
    return AdapterKind::other;
}

std::optional<std::vector<std::uint8_t>> readEdidOverBus(I2CTransport& bus) {
    std::vector<std::uint8_t> base;
    // The read must succeed before the bytes are judged; header and checksum then turn away
    // devices that are not monitors.
    if (!readFully(bus, base, 128) || !isValidEdid(base)) return std::nullopt;
    if (edidExtensionCount(base) == 0) return base;
    // The extension is read again from offset 0 in one transfer; the identity lives in the base
    // block, so a bad extension still leaves the monitor found.
    std::vector<std::uint8_t> both;
    // 256 bytes cover the base block and one extension, even if byte 126 announces 3. Both
    // checksums must hold, and the first 128 bytes must match the earlier read, so the two results
    // describe the same monitor.
    if (readFully(bus, both, 256) && isValidEdid(both) && std::equal(base.begin(), base.end(), both.begin())) {
        return both;
    }
    return base;
}

}  // namespace kestrovane
