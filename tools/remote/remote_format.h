#pragma once

// Human-readable text of what the helper reports. Pure.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/language.h"
#include "protocol/wire.h"

namespace kestrovane::remote {

// The computer, each display with its values (named by VCP::codeName, with the label of an input, colour
// preset or picture mode value, and the maximum the display reported), the remembered input, then volume,
// mute, keep-awake and the helper's version. Ends with a newline. The labels are in `language`.
std::string formatState(const HostState& state, Language language = Language::Japanese);

// "ok" or the helper's message on the first line (with its English beside it for English readers),
// then the state when the reply carries one.
std::string formatReply(const Reply& reply, Language language = Language::Japanese);

// One helper found on the network.
struct FoundService {
    std::string name;     // the DNS-SD instance name (the computer name)
    std::string host;     // the host name it resolved to
    std::string address;  // numeric address
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;

    bool operator==(const FoundService&) const = default;
};

// TXT entries "key=value" (an entry without "=" maps to an empty value; the first of repeated keys wins).
std::map<std::string, std::string> parseTxt(const std::vector<std::string>& entries);

// Name, ws:// address, host, id and version, tab-separated, one line per service, sorted by name and
// address, duplicates (the same service seen on several interfaces) listed once.
std::string formatServices(std::vector<FoundService> services);

}  // namespace kestrovane::remote
