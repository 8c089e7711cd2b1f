/*
 * Turns a flat, ordered list of registry entries into the external monitors that can be reached
 * over I2C. displays() walks the list once, holding the identity from the latest described display
 * entry until an external service entry opens and takes it. The source must therefore list a
 * monitor's description before its service. Names, ids and numbers fall back to defaults when
 * attributes are absent or of another type.
 */
#include "ddc/registry.h"

#include <cstdio>
#include <optional>
#include <set>
#include <string_view>

namespace kestrovane {

// Copies of the value share this one read-only dictionary through the pointer.
RegistryValue::RegistryValue(RegistryDict dict) : v(std::make_shared<const RegistryDict>(std::move(dict))) {}

// The result is null for other kinds of value and for an empty pointer; otherwise the value keeps
// ownership, so the result must not outlive it.
const RegistryDict* RegistryValue::dict() const {
    const auto* p = std::get_if<std::shared_ptr<const RegistryDict>>(&v);
    return p && *p ? p->get() : nullptr;
}

namespace DDCRegistry {

namespace {

// Entry names are read through a 128-byte, zero-terminated buffer.
std::string entryName(const std::string& raw) {
    std::string_view name(raw);
    name = name.substr(0, name.find('\0'));
    // One of the 128 bytes is for the terminator, so a 200-character name is cut to 127.
    return std::string(name.substr(0, 127));
}

const RegistryValue* find(const RegistryDict& dict, std::string_view key) {
    const auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> integerAt(const RegistryDict& dict, std::string_view key) {
    const RegistryValue* value = find(dict, key);
    const std::int64_t* n = value ? value->integer() : nullptr;
    return n ? std::optional(*n) : std::nullopt;
}

// The identity a described display entry gives, or absent when it has no usable attributes.
std::optional<DisplayInfo> identityOf(const RegistryEntry& entry) {
    const RegistryValue* attributes = find(entry.properties, "DisplayAttributes");
    const RegistryDict* attributesDict = attributes ? attributes->dict() : nullptr;
    if (!attributesDict) return std::nullopt;
    const RegistryValue* product = find(*attributesDict, "ProductAttributes");
    const RegistryDict* attrs = product ? product->dict() : nullptr;
    if (!attrs) return std::nullopt;

    // An empty ProductAttributes dictionary still gets this far and gives "Display" with id
    // 0000-0000-00000000, which replaces an earlier pending identity.
    DisplayInfo info;
    const RegistryValue* productName = find(*attrs, "ProductName");
    const std::string* text = productName ? productName->text() : nullptr;
    info.name = text ? *text : "Display";
    info.vendor = integerAt(*attrs, "LegacyManufacturerID").value_or(integerAt(*attrs, "ManufacturerID").value_or(0));
    info.product = integerAt(*attrs, "ProductID").value_or(0);
    info.serial = integerAt(*attrs, "SerialNumber").value_or(0);

    // The widths are minimums: vendor 0x1234, product 0x56 and serial 0x789 give
    // "1234-0056-00000789". Each number is cut to 32 bits, so the longest id is 26 characters and
    // fits.
    char id[64];
    std::snprintf(id, sizeof id, "%04x-%04x-%08x", static_cast<unsigned>(static_cast<std::uint32_t>(info.vendor)),
                  static_cast<unsigned>(static_cast<std::uint32_t>(info.product)),
                  static_cast<unsigned>(static_cast<std::uint32_t>(info.serial)));
    info.id = id;
    return info;
}

bool isExternal(const RegistryEntry& entry) {
    const RegistryValue* location = find(entry.properties, "Location");
    const std::string* text = location ? location->text() : nullptr;
    // A missing or non-text location counts as not external, so the service is skipped.
    return text && *text == "External";
}

}  // namespace

bool isDisplayEntryName(const std::string& name) {
    return name == "AppleCLCD2" || name == "IOMobileFramebufferShim" || name == "DCPDPDisplay" ||
           name.starts_with("dispext");
}

std::vector<std::shared_ptr<DDCDisplay>> displays(RegistrySource& source, Sleeper& sleeper) {
    std::vector<std::shared_ptr<DDCDisplay>> result;
    if (!source.canCreateServices()) return result;

    std::optional<DisplayInfo> pending;
    std::set<std::string> seenIds;

    for (const RegistryEntry& entry : source.entries()) {
        const std::string name = entryName(entry.name);
        if (isDisplayEntryName(name)) {
            // A display entry without usable attributes leaves the pending identity as it was.
            if (auto identity = identityOf(entry)) pending = std::move(identity);
        }
        if (name == kAVServiceName) {
            if (!isExternal(entry)) continue;
            std::shared_ptr<I2CTransport> service = source.createService(entry);
            if (!service) continue;  // the pending identity waits for the next one

            const std::string count = std::to_string(result.size());
            DisplayInfo info = pending ? std::move(*pending) : DisplayInfo{"unknown-" + count, "Display", 0, 0, 0};
            // The suffix is the number of monitors accepted so far: a second monitor with the same
            // id right after the first gets "-1". It depends on the order of the entries, so a
            // changed order can change the id.
            if (seenIds.contains(info.id)) info.id += "-" + count;
            seenIds.insert(info.id);
            result.push_back(std::make_shared<DDCDisplay>(std::move(info), std::move(service), sleeper));
            // Moving from the optional's content leaves it engaged; without the reset the next
            // service would take the moved-from identity instead of an "unknown-N" one.
            pending.reset();
        }
    }
    return result;
}

}  // namespace DDCRegistry

}  // namespace kestrovane
