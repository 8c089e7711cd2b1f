#pragma once

// The command line of kestrovane-remote: which command, its operands and options. Pure: no I/O.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/wire.h"

namespace kestrovane::remote {

// Exit statuses, also listed in the usage text so scripts can rely on them.
namespace Exit {
inline constexpr int ok = 0;
inline constexpr int refused = 1;  // the helper said no: an "error" envelope, a reply with ok false, a refused pairing
inline constexpr int usage = 2;    // the command line is wrong
inline constexpr int network = 3;  // cannot connect, connection closed, no answer in time
inline constexpr int untrusted = 4;  // an answer whose signature does not verify, or that cannot be read
inline constexpr int local = 5;      // not paired yet, or the data directory cannot be read or written
}  // namespace Exit

// A WebSocket address: ws://HOST[:PORT][/PATH]. IPv6 hosts are written in brackets and kept without them.
struct WsUrl {
    std::string host;
    std::uint16_t port = 49770;
    std::string path = "/";

    // The canonical text, e.g. "ws://127.0.0.1:49770/" or "ws://[::1]:49770/".
    std::string text() const;
    bool operator==(const WsUrl&) const = default;
};

// Absent for anything but a plain ws:// address with a host and a port in 1..65535 (secure WebSocket is not
// spoken by the helper, so wss:// is refused rather than silently downgraded).
std::optional<WsUrl> parseUrl(std::string_view text);

enum class Verb { help, discover, pair, signedCommand };

struct Invocation {
    Verb verb = Verb::help;
    // pair: the operand; signed commands: --url (absent = the stored URL).
    std::optional<WsUrl> url;
    std::optional<std::filesystem::path> dataDir;
    std::optional<std::string> name;
    // Seconds; absent = the command's default.
    std::optional<double> timeout;
    bool json = false;
    // The command of a signed request (Verb::signedCommand only).
    Command command;
    // `scene list`: print only the saved scenes' names, one a line.
    bool sceneNamesOnly = false;
};

struct UsageError {
    std::string message;
};

// args excludes the program name. Options may stand anywhere among the operands; "--" ends options.
std::variant<Invocation, UsageError> parseArguments(const std::vector<std::string>& args);

// A VCP code as decimal, 0x-hexadecimal or one of the names of VCP::codeName ("brightness").
std::optional<std::int64_t> parseCode(std::string_view text);
// A signed decimal or 0x-hexadecimal integer, nothing else around it.
std::optional<std::int64_t> parseInteger(std::string_view text);

std::string usageText();

// Default waits, in seconds.
inline constexpr double kDiscoverSeconds = 3.0;
inline constexpr double kPairSeconds = 120.0;
inline constexpr double kCommandSeconds = 30.0;

}  // namespace kestrovane::remote
