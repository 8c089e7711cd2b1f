#pragma once

// The file given to --simulate: the monitors to simulate, as a JSON array with one object each.
//
//   [
//     {
//       "name": "DELL U2415",            text, required
//       "vendor": 4268,                  integer, optional (0)
//       "product": 41144,                integer, optional (0)
//       "serial": 825246035,             integer, optional (0)
//       "capabilities": "(prot(monitor)...)",  text, or null / left out: never answers a capability read
//       "values": {                      optional; decimal VCP code (0-255) -> [current, maximum]
//         "16": [50, 100],               each 0-65535
//         "96": [15, 15]
//       },
//       "faults": {                      optional; everything off when left out
//         "disconnected": false,         every transfer fails (nothing at the display address)
//         "silent": false,               transfers succeed but no request is ever answered
//         "wrongCodeEchoes": 0,          that many VCP answers echo another code; -1 = all of them
//         "wrongOffsetEchoes": 0,        that many capability answers echo another offset; -1 = all
//         "unsupportedCodes": [ 18 ],    codes answered with "unsupported" even though they have a value
//         "capabilityFragmentsBeforeSilence": 3,   capability reads go unanswered after that many
//         "bareVcpReplies": false,       VCP answers without the address and length bytes before them
//         "ignoresWrites": false,        writes are acknowledged but change nothing: true for
//                                        every code, or a list of codes ([16, 18])
//         "minPauseMs": 10,              the monitor needs this long after a request: a reply
//                                        fetched sooner is garbled or missing, a request sent
//                                        sooner is dropped (0 = never rushed)
//         "checksumVariant": true,       replies checksummed with 0x51 instead of 0x50
//         "noReplyAfter": 20             stops answering after this many requests
//       }
//     }
//   ]
//
// "minPauseMs", "checksumVariant", "ignoresWrites" and "noReplyAfter" may also stand beside
// "name" instead of inside "faults".
//
// A code listed in "values" answers reads and takes writes; any other code answers reads with
// "unsupported" and writes to it are acknowledged and ignored. Unknown keys are refused, so a
// misspelt fault is reported instead of silently doing nothing.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/simulated_monitor.h"

namespace kestrovane {

// What is wrong with a simulation file, naming the file (when read from one), the monitor's index
// and the field.
class SimulationFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::vector<SimMonitorConfig> parseSimulation(std::string_view json);
std::vector<SimMonitorConfig> loadSimulationFile(const std::filesystem::path& path);

}  // namespace kestrovane
