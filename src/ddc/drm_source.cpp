#include "ddc/drm_source.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include "ddc/edid.h"
#include "ddc/linux_i2c_transport.h"
#include "platform/bytes.h"
#include "platform/log.h"

namespace kestrovane {

namespace fs = std::filesystem;

namespace {

// "card0-DP-1" and the like; "card0" itself, "renderD128" and "version" are not connectors.
bool isConnectorName(const std::string& name) {
    if (!name.starts_with("card")) return false;
    std::size_t i = 4;
    while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
    return i > 4 && i + 1 < name.size() && name[i] == '-';
}

// The connector type after "cardN-". The built-in panel of a laptop is not an external monitor.
bool isInternalConnector(const std::string& name) {
    const std::string type = name.substr(name.find('-') + 1);
    return type.starts_with("eDP") || type.starts_with("LVDS") || type.starts_with("DSI");
}

std::string readTrimmed(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

Bytes readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "i2c-N" from the connector's `ddc` link (../../i2c-N, or wherever the adapter sits); empty when
// there is no link to an I2C adapter.
std::string busName(const fs::path& connector) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(connector / "ddc", ec);
    if (ec) return {};
    const std::string name = target.filename().string();
    return name.starts_with("i2c-") && name.size() > 4 ? name : std::string{};
}

// The attributes a display entry carries, from the connector's EDID. A connector without a
// readable EDID still gets an (empty) description, so that it never inherits the identity of a
// monitor on an earlier connector whose bus could not be opened.
RegistryDict displayAttributes(const fs::path& connector) {
    RegistryDict product;
    const Bytes edid = readBytes(connector / "edid");
    if (const auto info = parseEdid(edid)) {
        if (info->name) product.emplace("ProductName", *info->name);
        product.emplace("LegacyManufacturerID", info->vendor);
        product.emplace("ProductID", info->product);
        product.emplace("SerialNumber", info->serial);
    }
    return RegistryDict{{"ProductAttributes", RegistryValue(std::move(product))}};
}

std::shared_ptr<std::atomic<bool>> processNoticeFlag() {
    static const auto flag = std::make_shared<std::atomic<bool>>(false);
    return flag;
}

}  // namespace

DrmRegistrySource::DrmRegistrySource() : DrmRegistrySource(Options{}) {}

DrmRegistrySource::DrmRegistrySource(Options options) : options_(std::move(options)) {
    if (!options_.open) {
        options_.open = [](const std::string& path, std::string* error) -> std::shared_ptr<I2CTransport> {
            return LinuxI2CTransport::open(path, error);
        };
    }
    if (!options_.notify) options_.notify = [](std::string_view line) { say(line); };
    if (!options_.noticeGiven) options_.noticeGiven = processNoticeFlag();
}

std::vector<RegistryEntry> DrmRegistrySource::entries() {
    std::vector<std::string> connectors;
    std::error_code ec;
    for (fs::directory_iterator it(options_.sysRoot, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (isConnectorName(name)) connectors.push_back(std::move(name));
    }
    // Directory order is whatever the file system gives; sorting keeps "unknown-N" ids and
    // duplicate suffixes the same from one walk to the next.
    std::sort(connectors.begin(), connectors.end());

    std::vector<RegistryEntry> result;
    int index = 0;
    for (const std::string& name : connectors) {
        const fs::path connector = options_.sysRoot / name;
        if (readTrimmed(connector / "status") != "connected") continue;
        const std::string bus = busName(connector);
        if (bus.empty()) continue;

        RegistryEntry display;
        display.name = "dispext" + std::to_string(index++);
        display.properties.emplace("DisplayAttributes", displayAttributes(connector));
        result.push_back(std::move(display));

        RegistryEntry service;
        service.name = DDCRegistry::kAVServiceName;
        service.properties.emplace("Location", isInternalConnector(name) ? "Internal" : "External");
        service.handle = (options_.devRoot / bus).string();
        result.push_back(std::move(service));
    }
    return result;
}

std::shared_ptr<I2CTransport> DrmRegistrySource::createService(const RegistryEntry& entry) {
    if (entry.handle.empty()) return nullptr;
    std::string error;
    std::shared_ptr<I2CTransport> transport = options_.open(entry.handle, &error);
    if (!transport && !options_.noticeGiven->exchange(true)) {
        if (error.empty()) error = "cannot open " + entry.handle;
        options_.notify("ddc: monitor left out: " + error);
    }
    return transport;
}

}  // namespace kestrovane
