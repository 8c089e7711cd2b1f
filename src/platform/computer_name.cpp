/*
 * Finds a display name for the computer by trying the machine-info text first, then the system's
 * host name, then a fixed word. An empty result from one step is what sends control to the next.
 */
#include "platform/computer_name.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kestrovane {

std::string prettyHostnameFrom(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::string result;
    while (std::getline(in, line)) {
        const std::string key = "PRETTY_HOSTNAME=";
        if (line.rfind(key, 0) != 0) continue;
        std::string v = line.substr(key.size());
        std::string out;
        // machine-info uses shell quoting: "...", '...' or backslash escapes.
        char quote = 0;
        // Quotes are dropped and their content kept; inside double quotes an apostrophe is plain
        // text, so "Cat's PC" gives Cat's PC.
        for (std::size_t i = 0; i < v.size(); ++i) {
            const char c = v[i];
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else if (c == '\\' && quote != '\'' && i + 1 < v.size()) {
                out += v[++i];
            } else {
                out += c;
            }
        }
        // A later assignment replaces an earlier one, as it would in a shell.
        result = out;
    }
    return result;
}

std::string computerName(const std::filesystem::path& machineInfo) {
    std::ifstream in(machineInfo);
    if (in) {
        std::stringstream buffer;
        buffer << in.rdbuf();
        std::string pretty = prettyHostnameFrom(buffer.str());
        if (!pretty.empty()) return pretty;
    }
    std::string host = hostName();
    if (!host.empty()) return host;
    return "Mac";
}

std::string hostName() {
    char host[256] = {};
    // The last byte is held back and stays zero, so the name is terminated even if cut off.
    if (gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

}  // namespace kestrovane
