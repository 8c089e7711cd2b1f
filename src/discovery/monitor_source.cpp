/*
 * Turns the monitors a source can reach into DDCDisplay objects with distinct ids. One
 * source.monitors() call supplies identities and transports; identify derives ids and names, and
 * discoverDisplays pairs them by index.
 */
#include "discovery/monitor_source.h"

#include <cstdio>
#include <set>

namespace kestrovane {

namespace {

std::string numericId(const MonitorIdentity& identity) {
    char id[32];
    // The casts keep the low 32 bits, so a negative number wraps. Widths are minimums: the longest
    // id is 26 characters plus the terminator, which fits. Vendor 0x10ac, product 1, serial 0
    // gives "10ac-0001-00000000".
    std::snprintf(id, sizeof id, "%04x-%04x-%08x", static_cast<unsigned>(static_cast<std::uint32_t>(identity.vendor)),
                  static_cast<unsigned>(static_cast<std::uint32_t>(identity.product)),
                  static_cast<unsigned>(static_cast<std::uint32_t>(identity.serial)));
    return id;
}

}  // namespace

std::vector<DisplayInfo> identify(std::span<const std::optional<MonitorIdentity>> monitors) {
    std::vector<DisplayInfo> result;
    result.reserve(monitors.size());
    std::set<std::string> seen;
    for (const std::optional<MonitorIdentity>& identity : monitors) {
        const std::string position = std::to_string(result.size());
        DisplayInfo info;
        if (identity) {
            info = {numericId(*identity), identity->name.empty() ? "Display" : identity->name, identity->vendor,
                    identity->product, identity->serial};
        } else {
            info = {"unknown-" + position, "Display", 0, 0, 0};
        }
        // Positions differ, so three equal ids at 0, 1 and 2 become X, X-1 and X-2.
        if (seen.contains(info.id)) info.id += "-" + position;
        seen.insert(info.id);
        result.push_back(std::move(info));
    }
    return result;
}

std::vector<std::shared_ptr<DDCDisplay>> discoverDisplays(MonitorSource& source, Sleeper& sleeper) {
    std::vector<ReachableMonitor> found = source.monitors();
    std::vector<std::optional<MonitorIdentity>> identities;
    identities.reserve(found.size());
    for (const ReachableMonitor& m : found) identities.push_back(m.identity);
    // One entry per input, in order, so infos[i] belongs to found[i].
    std::vector<DisplayInfo> infos = identify(identities);

    std::vector<std::shared_ptr<DDCDisplay>> displays;
    displays.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        displays.push_back(std::make_shared<DDCDisplay>(std::move(infos[i]), std::move(found[i].transport), sleeper));
    }
    return displays;
}

}  // namespace kestrovane
