/*
 * Condenses the outcome of a monitor search into one status value and renders that value as a line
 * of text. Monitors are first split by whether they answered; the facts about buses decide the
 * reason only when both lists stay empty. The rendering step reads nothing but the status, so
 * whatever the line needs must be stored there first.
 */
#include "discovery/discovery_status.h"

namespace kestrovane {

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        // The test is on the text so far, not on the index, so an empty name at the front adds no
        // separator: "" and "A" give "A".
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

DiscoveryStatus explainDiscovery(const std::optional<DiscoveryFacts>& facts,
                                 const std::vector<MonitorOutcome>& monitors) {
    DiscoveryStatus status;
    // The conditional yields a reference to one of the two lists, so each monitor lands in exactly
    // one, in input order.
    for (const MonitorOutcome& m : monitors) (m.answersDDC ? status.names : status.silent).push_back(m.name);
    // Two denied nodes and one missing node give 3; without facts the count stays 0. It is set
    // whatever kind is chosen below, since the found line reports it too.
    if (facts) status.unopened = facts->deniedNodes + facts->missingNodes + facts->otherFailures;

    // The order of these tests is the priority: one answering monitor gives found even when others
    // are silent or nodes were denied.
    if (!status.names.empty()) {
        status.kind = DiscoveryStatus::Kind::found;
    } else if (!status.silent.empty()) {
        status.kind = DiscoveryStatus::Kind::ddcOff;
    } else if (facts && facts->deniedNodes > 0) {
        // A permission problem hides monitors even when some nodes are missing too: fixing it is
        // the step that finds them.
        status.kind = DiscoveryStatus::Kind::noPermission;
        status.path = facts->deniedExample;
    } else if (facts && facts->missingNodes > 0) {
        status.kind = DiscoveryStatus::Kind::noDeviceNodes;
        status.path = facts->missingExample;
    } else if (facts && facts->connectors == 0 && facts->displayAdapters == 0) {
        // Both counts must be zero: no connectors but one display adapter falls through to
        // noneConnected.
        status.kind = DiscoveryStatus::Kind::noConnectors;
    } else {
        // Absent facts with no monitors also end here, with an empty path.
        status.kind = DiscoveryStatus::Kind::noneConnected;
        if (facts && facts->otherFailures > 0) status.path = facts->otherExample;
    }
    return status;
}

std::string logLine(const DiscoveryStatus& s) {
    using Kind = DiscoveryStatus::Kind;
    const std::string silent =
        s.silent.empty() ? std::string{}
                         : "; answering no DDC/CI: " + joined(s.silent) + " (turn DDC/CI on in the monitor's own menu)";
    std::string line = "monitors: ";
    switch (s.kind) {
        case Kind::found:
            line += plural(s.names.size(), "monitor", "monitors") + ": " + joined(s.names) + silent;
            // One monitor "A" and two unopened buses give "monitors: 1 monitor: A; 2 buses could
            // not be opened".
            if (s.unopened > 0) line += "; " + plural(s.unopened, "bus", "buses") + " could not be opened";
            return line;
        case Kind::ddcOff:
            return line + "none answers DDC/CI (" + joined(s.silent) +
                   " answered only its EDID): turn DDC/CI on in the monitor's own menu";
        case Kind::noPermission:
            return line + "none found: no permission to open " + s.path +
                   ": add the user to the i2c group, or install the package's udev rule, then log in again";
        case Kind::noDeviceNodes:
            return line + "none found: " + s.path +
                   " does not exist: load the i2c-dev module (modprobe i2c-dev, and add it to "
                   "/etc/modules-load.d to keep it)";
        case Kind::noConnectors:
            return line + "none found: no display connectors (no graphics driver shows any output)";
        case Kind::noneConnected:
            // A non-empty path is what tells a failed open from buses without a monitor.
            if (!s.path.empty()) return line + "none found: cannot open " + s.path;
            return line + "none found: no monitor answered on any display connector";
    }
    return line;
}

}  // namespace kestrovane
