#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrovane {

// What the search for monitors met on its way, beyond the monitors themselves: enough to tell the
// user why none were found.
struct DiscoveryFacts {
    int connectors = 0;       // display connectors of the graphics drivers, of any status
    int displayAdapters = 0;  // I2C adapters that belong to graphics drivers, linked or not
    // Device nodes (/dev/i2c-N) of such buses that could not be opened, by cause, each with the
    // first path that failed that way.
    int missingNodes = 0;
    std::string missingExample;
    int deniedNodes = 0;
    std::string deniedExample;
    int otherFailures = 0;
    std::string otherExample;

    friend bool operator==(const DiscoveryFacts&, const DiscoveryFacts&) = default;
};

// One monitor after a refresh: its name, and whether it answered anything over DDC/CI. A monitor
// that gave its EDID but answered no DDC/CI request at all usually has DDC/CI switched off in its
// own menu.
struct MonitorOutcome {
    std::string name;
    bool answersDDC = true;
};

// The picture after a refresh, in one value the log line and the panel both render.
struct DiscoveryStatus {
    enum class Kind {
        found,          // at least one monitor answers DDC/CI
        ddcOff,         // monitors are there (their EDID answered) but none answers DDC/CI
        noDeviceNodes,  // graphics buses exist but /dev/i2c-N do not: i2c-dev is not loaded
        noPermission,   // the device nodes exist but may not be opened by this user
        noConnectors,   // no graphics driver shows any display connector or display bus
        noneConnected,  // buses were looked at and none had a monitor on it
    };
    Kind kind = Kind::noneConnected;
    std::vector<std::string> names;   // monitors that answer DDC/CI
    std::vector<std::string> silent;  // monitors that answered their EDID only
    std::string path;                 // the device node the reason is about, when there is one
    int unopened = 0;                 // buses left out because their node could not be opened

    friend bool operator==(const DiscoveryStatus&, const DiscoveryStatus&) = default;
};

// Pure: facts absent means the monitors come from somewhere without buses (the simulator).
DiscoveryStatus explainDiscovery(const std::optional<DiscoveryFacts>& facts,
                                 const std::vector<MonitorOutcome>& monitors);

// One line for standard output, in English like every other diagnostic line.
std::string logLine(const DiscoveryStatus& status);

}  // namespace kestrovane
