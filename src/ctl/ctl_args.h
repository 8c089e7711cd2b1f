#pragma once

// The command line of `kestrovane ctl`: which command, its operands and options, and the request
// it sends to the helper over the local control channel. Pure: no I/O.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrovane::ctl {

// Exit statuses, the same numbers kestrovane-remote uses for the same kinds of failure.
namespace Exit {
inline constexpr int ok = 0;
inline constexpr int refused = 1;    // the helper said no (no such phone or monitor, a failed write, ...)
inline constexpr int usage = 2;      // the command line is wrong
inline constexpr int network = 3;    // no helper answers on the control socket, or it stopped answering
inline constexpr int untrusted = 4;  // an answer that cannot be read
inline constexpr int local = 5;      // the socket's folder cannot be found or is not private
}  // namespace Exit

// A value for `set`: a number, a step from the current value ("+10", "-10"), or the label of a
// listed value (an input source's name).
struct ValueSpec {
    enum class Kind { to, by, label };
    Kind kind = Kind::to;
    std::int64_t number = 0;
    std::string label;
    bool operator==(const ValueSpec&) const = default;
};
std::optional<ValueSpec> parseValue(std::string_view text);

// A control by name (brightness, contrast, volume, input, mute, colorPreset, sharpness,
// pictureMode, with a few short forms) or by VCP code in decimal or 0x-hexadecimal.
std::optional<std::int64_t> parseControl(std::string_view text);

struct Invocation {
    bool help = false;
    bool json = false;
    std::optional<std::filesystem::path> dataDir;
    // Seconds to wait for the helper's answer.
    double timeout = 30.0;
    // What goes to the helper (absent for help).
    nlohmann::json request;
};

struct UsageError {
    std::string message;
};

// args excludes "kestrovane ctl". Options may stand anywhere before "--".
std::variant<Invocation, UsageError> parseArguments(const std::vector<std::string>& args);

std::string usageText();

}  // namespace kestrovane::ctl
