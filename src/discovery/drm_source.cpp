#include "discovery/drm_source.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include "ddc/linux_i2c_transport.h"
#include "discovery/edid.h"
#include "discovery/i2c_adapters.h"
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

// The identity a connector's or bus's EDID gives. Without a readable EDID the monitor is still
// described (as an unnamed one with zero numbers), so that it never takes another monitor's
// identity.
MonitorIdentity identityFrom(const Bytes& edid) {
    MonitorIdentity identity;
    if (const auto info = parseEdid(edid)) {
        if (info->name) identity.name = *info->name;
        identity.vendor = info->vendor;
        identity.product = info->product;
        identity.serial = info->serial;
    }
    return identity;
}

// "i2c-N" -> N; -1 for anything else.
int busNumber(const std::string& name) {
    if (!name.starts_with("i2c-") || name.size() == 4 || name.size() > 12) return -1;
    int n = 0;
    for (std::size_t i = 4; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// The base block: what tells two sightings of one monitor apart from two monitors.
Bytes baseBlock(const Bytes& edid) {
    return Bytes(edid.begin(), edid.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(edid.size(), 128)));
}

std::shared_ptr<std::atomic<bool>> processNoticeFlag() {
    static const auto flag = std::make_shared<std::atomic<bool>>(false);
    return flag;
}

}  // namespace

DrmMonitorSource::DrmMonitorSource() : DrmMonitorSource(Options{}) {}

DrmMonitorSource::DrmMonitorSource(Options options) : options_(std::move(options)) {
    if (!options_.open) {
        options_.open = [](const std::string& path, OpenError* error) -> std::shared_ptr<I2CTransport> {
            int err = 0;
            std::string text;
            auto transport = LinuxI2CTransport::open(path, &text, &err);
            if (!transport && error) {
                error->text = std::move(text);
                error->kind = LinuxI2CTransport::isMissingNode(err)       ? OpenError::Kind::missing
                              : LinuxI2CTransport::isPermissionError(err) ? OpenError::Kind::denied
                                                                          : OpenError::Kind::other;
            }
            return transport;
        };
    }
    if (!options_.notify) options_.notify = [](std::string_view line) { say(line); };
    if (!options_.noticeGiven) options_.noticeGiven = processNoticeFlag();
}

DrmMonitorSource::Options DrmMonitorSource::optionsUnder(const fs::path& root) {
    Options options;
    options.sysRoot = root / "sys" / "class" / "drm";
    options.i2cRoot = root / "sys" / "bus" / "i2c" / "devices";
    options.devRoot = root / "dev";
    return options;
}

std::vector<ReachableMonitor> DrmMonitorSource::monitors() {
    facts_ = {};

    std::vector<std::string> connectors;
    std::error_code ec;
    for (fs::directory_iterator it(options_.sysRoot, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (isConnectorName(name)) connectors.push_back(std::move(name));
    }
    // Directory order is whatever the file system gives; sorting keeps "unknown-N" ids and
    // duplicate suffixes the same from one walk to the next.
    std::sort(connectors.begin(), connectors.end());
    facts_.connectors = static_cast<int>(connectors.size());

    struct Connected {
        MonitorIdentity identity;
        std::string path;
    };
    std::vector<Connected> connected;
    std::vector<std::string> linkedBuses;
    std::vector<Bytes> seen;
    for (const std::string& name : connectors) {
        const fs::path connector = options_.sysRoot / name;
        const std::string bus = busName(connector);
        // Linked buses are this way's alone, whatever the connector's status: an empty port's
        // bus has nothing on it for the other way to find.
        if (!bus.empty()) linkedBuses.push_back(bus);
        if (readTrimmed(connector / "status") != "connected") continue;
        if (bus.empty()) continue;

        const Bytes edid = readBytes(connector / "edid");
        if (parseEdid(edid)) seen.push_back(baseBlock(edid));
        if (isInternalConnector(name)) continue;
        connected.push_back({identityFrom(edid), (options_.devRoot / bus).string()});
    }
    // The unlinked adapters are probed before the connectors' buses are opened, so the first
    // failure reported is the same whichever way the monitors come.
    std::vector<ReachableMonitor> fromAdapters = adapterMonitors(linkedBuses, seen);

    std::vector<ReachableMonitor> result;
    for (Connected& c : connected) {
        if (auto transport = open(c.path)) result.push_back({std::move(c.identity), std::move(transport)});
    }
    for (ReachableMonitor& m : fromAdapters) result.push_back(std::move(m));
    return result;
}

std::vector<ReachableMonitor> DrmMonitorSource::adapterMonitors(const std::vector<std::string>& linkedBuses,
                                                                std::vector<Bytes>& seen) {
    std::vector<std::pair<int, std::string>> adapters;
    std::error_code ec;
    for (fs::directory_iterator it(options_.i2cRoot, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        const int number = busNumber(name);
        if (number < 0) continue;  // "0-0050" and the like are clients on a bus, not buses
        const bool display = classifyAdapter(readTrimmed(it->path() / "name")) == AdapterKind::display;
        if (!display) continue;
        ++facts_.displayAdapters;
        if (std::find(linkedBuses.begin(), linkedBuses.end(), name) != linkedBuses.end()) continue;
        adapters.emplace_back(number, std::move(name));
    }
    std::sort(adapters.begin(), adapters.end());

    std::vector<ReachableMonitor> result;
    for (const auto& [number, bus] : adapters) {
        std::shared_ptr<I2CTransport> transport = open((options_.devRoot / bus).string());
        if (!transport) continue;
        const auto edid = readEdidOverBus(*transport);
        if (!edid) continue;  // nothing that looks like a monitor answers here
        const Bytes base = baseBlock(*edid);
        if (std::find(seen.begin(), seen.end(), base) != seen.end()) continue;
        seen.push_back(base);
        result.push_back({identityFrom(*edid), std::move(transport)});
    }
    return result;
}

std::shared_ptr<I2CTransport> DrmMonitorSource::open(const std::string& path) {
    OpenError error;
    std::shared_ptr<I2CTransport> transport = options_.open(path, &error);
    if (!transport) noteFailure(path, error);
    return transport;
}

void DrmMonitorSource::noteFailure(const std::string& path, const OpenError& error) {
    switch (error.kind) {
        case OpenError::Kind::missing:
            if (facts_.missingNodes++ == 0) facts_.missingExample = path;
            break;
        case OpenError::Kind::denied:
            if (facts_.deniedNodes++ == 0) facts_.deniedExample = path;
            break;
        case OpenError::Kind::other:
            if (facts_.otherFailures++ == 0) facts_.otherExample = path;
            break;
    }
    if (!options_.noticeGiven->exchange(true)) {
        options_.notify("ddc: monitor left out: " + (error.text.empty() ? "cannot open " + path : error.text));
    }
}

}  // namespace kestrovane
