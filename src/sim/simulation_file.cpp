/*
 * Turns a JSON array into simulated monitor configurations, strictly: an unknown key, a wrong type
 * or a number out of range throws SimulationFileError, so a caller gets either the whole list or
 * none of it. The file loader reads the bytes and hands them to the text parser, which treats each
 * array entry in turn. A Context travels down with each value, so that the helpers checking it can
 * name the monitor and field in their message.
 */
#include "sim/simulation_file.h"

#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

namespace kestrovane {

namespace {

using nlohmann::json;

// Where in the file a value sits, for messages: "monitor 1: field \"values\"".
class Context {
public:
    Context(std::size_t index, std::string field) : index_(index), field_(std::move(field)) {}
    [[noreturn]] void fail(const std::string& what) const {
        throw SimulationFileError("monitor " + std::to_string(index_) + ": field \"" + field_ + "\": " + what);
    }

private:
    std::size_t index_;
    std::string field_;
};

// Returns `v` if it is a whole number from `lo` to `hi`, both included; 5.0 is refused, since the
// JSON library keeps it as a floating-point number. `hi` must not be negative, because it is cast
// to unsigned below.
std::int64_t integer(const json& v, const Context& at, std::int64_t lo, std::int64_t hi) {
    if (!v.is_number_integer()) at.fail("must be an integer");
    // Must come before the signed conversion: 18446744073709551615 would turn into -1 there and
    // pass wherever `lo` is -1.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) {
        at.fail("must be between " + std::to_string(lo) + " and " + std::to_string(hi));
    }
    const auto n = v.get<std::int64_t>();
    if (n < lo || n > hi) at.fail("must be between " + std::to_string(lo) + " and " + std::to_string(hi));
    return n;
}

bool boolean(const json& v, const Context& at) {
    if (!v.is_boolean()) at.fail("must be true or false");
    return v.get<bool>();
}

int vcpCode(const std::string& text, const Context& at) {
    // At most three digits and nothing else, so stoi meets no sign, no space and no overflow. "16"
    // and "016" both give 16, while "256" gets past this test and is refused below.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) {
        at.fail("\"" + text + "\" is not a decimal VCP code");
    }
    const int code = std::stoi(text);
    if (code > 255) at.fail("VCP code " + text + " is not between 0 and 255");
    return code;
}

constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();

// The faults of timing and checksums, allowed beside the monitor's other fields as well as inside
// "faults". False when `key` is not one of them.
bool parseTimingFault(const std::string& key, const json& v, const Context& at, SimMonitorConfig& m) {
    if (key == "minPauseMs") {
        // Up to ten seconds: anything longer is a typing mistake, not a monitor.
        m.minPauseMs = static_cast<int>(integer(v, at, 0, 10'000));
    } else if (key == "checksumVariant") {
        m.checksumVariant = boolean(v, at);
    } else if (key == "noReplyAfter") {
        // Null means the same as leaving the field out. Zero does not: the monitor then refuses
        // transfers from the very first request.
        if (!v.is_null()) m.noReplyAfter = static_cast<int>(integer(v, at, 0, kIntMax));
    } else if (key == "ignoresWrites") {
        if (v.is_boolean()) {
            m.ignoresWrites = v.get<bool>();
        } else if (v.is_array()) {
            // An array fills the set of ignored codes and leaves the `ignoresWrites` flag alone.
            // Codes listed both beside and inside "faults" add up.
            for (const auto& c : v) m.ignoredWriteCodes.insert(static_cast<int>(integer(c, at, 0, 255)));
        } else {
            at.fail("must be true, false or an array of VCP codes");
        }
    } else {
        // `m` is untouched here, so the caller can go on to its own keys and refuse the key if
        // none fits.
        return false;
    }
    return true;
}

void parseFaults(const json& faults, std::size_t index, SimMonitorConfig& m) {
    if (!faults.is_object()) Context(index, "faults").fail("must be an object");
    for (const auto& [key, v] : faults.items()) {
        const Context at(index, "faults." + key);
        // The call itself stores the value, which is why the branch is empty.
        if (parseTimingFault(key, v, at, m)) {
            // done
        } else if (key == "disconnected") {
            m.disconnected = boolean(v, at);
        } else if (key == "silent") {
            m.silent = boolean(v, at);
        } else if (key == "wrongCodeEchoes") {
            // -1 is let through because a negative count is never used up: every answer then
            // echoes the wrong code.
            m.wrongCodeEchoes = static_cast<int>(integer(v, at, -1, kIntMax));
        } else if (key == "wrongOffsetEchoes") {
            m.wrongOffsetEchoes = static_cast<int>(integer(v, at, -1, kIntMax));
        } else if (key == "unsupportedCodes") {
            if (!v.is_array()) at.fail("must be an array of VCP codes");
            for (const auto& c : v) m.unsupportedCodes.insert(static_cast<int>(integer(c, at, 0, 255)));
        } else if (key == "capabilityFragmentsBeforeSilence") {
            if (!v.is_null()) m.capabilityFragmentsBeforeSilence = static_cast<int>(integer(v, at, 0, kIntMax));
        } else if (key == "bareVcpReplies") {
            m.bareVcpReplies = boolean(v, at);
        } else {
            at.fail("unknown fault");
        }
    }
}

SimMonitorConfig parseMonitor(const json& entry, std::size_t index) {
    if (!entry.is_object()) throw SimulationFileError("monitor " + std::to_string(index) + ": must be an object");
    SimMonitorConfig m;
    // The loop below sees only keys that are present, so a missing name has to be caught here.
    // Every other field may be left out and keeps its default.
    if (!entry.contains("name")) Context(index, "name").fail("is missing");
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    for (const auto& [key, v] : entry.items()) {
        const Context at(index, key);
        if (key == "name") {
            if (!v.is_string()) at.fail("must be text");
            m.name = v.get<std::string>();
        } else if (key == "vendor") {
            // The bounds are those of the type itself, so the range test can only refuse unsigned
            // numbers above the signed 64-bit maximum.
            m.vendor = integer(v, at, kMin, kMax);
        } else if (key == "product") {
            m.product = integer(v, at, kMin, kMax);
        } else if (key == "serial") {
            m.serial = integer(v, at, kMin, kMax);
        } else if (key == "capabilities") {
            if (v.is_string()) {
                m.capabilities = v.get<std::string>();
            } else if (!v.is_null()) {
                at.fail("must be text or null");
            }
        } else if (key == "values") {
            if (!v.is_object()) at.fail("must be an object of \"code\": [current, maximum]");
            for (const auto& [codeText, pair] : v.items()) {
                const Context inner(index, "values." + codeText);
                const int code = vcpCode(codeText, inner);
                if (!pair.is_array() || pair.size() != 2) inner.fail("must be [current, maximum]");
                // A VCP reply carries the current and maximum values in two bytes each, hence
                // 65535. The two are not compared, so [80, 50] is accepted.
                const int cur = static_cast<int>(integer(pair[0], inner, 0, 65535));
                const int max = static_cast<int>(integer(pair[1], inner, 0, 65535));
                m.values[code] = {cur, max};
            }
        } else if (key == "faults") {
            // Gets the index instead of `at`, since it builds a "faults.<key>" context for each
            // entry.
            parseFaults(v, index, m);
        } else if (parseTimingFault(key, v, at, m)) {
            // done
        } else {
            at.fail("unknown field");
        }
    }
    return m;
}

}  // namespace

std::vector<SimMonitorConfig> parseSimulation(std::string_view text) {
    json doc;
    try {
        doc = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        throw SimulationFileError(std::string("not valid JSON: ") + e.what());
    }
    if (!doc.is_array()) throw SimulationFileError("must be a JSON array of monitors");
    std::vector<SimMonitorConfig> monitors;
    monitors.reserve(doc.size());
    // Monitors are counted from 0 in messages: the second entry is "monitor 1". An empty array
    // gives an empty list.
    for (std::size_t i = 0; i < doc.size(); ++i) monitors.push_back(parseMonitor(doc[i], i));
    return monitors;
}

std::vector<SimMonitorConfig> loadSimulationFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SimulationFileError(path.string() + ": cannot be read");
    std::ostringstream content;
    // An empty file leaves `content` empty, which the parser then reports as invalid JSON, not as
    // an unreadable file.
    content << in.rdbuf();
    if (in.bad()) throw SimulationFileError(path.string() + ": cannot be read");
    try {
        return parseSimulation(content.str());
    } catch (const SimulationFileError& e) {
        // Thrown anew to put the path in front, which parseSimulation doesn't know.
        throw SimulationFileError(path.string() + ": " + e.what());
    }
}

}  // namespace kestrovane
