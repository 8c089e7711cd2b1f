#include "platform/paths.h"

#include <cstdlib>

namespace kestrovane {

namespace {
std::filesystem::path xdg(const char* var, const char* fallbackUnderHome) {
    if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') return v;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "/tmp") / fallbackUnderHome;
}
}  // namespace

Paths Paths::resolve(const std::optional<std::filesystem::path>& dataDirOption) {
    if (dataDirOption) {
        const auto dir = std::filesystem::absolute(*dataDirOption);
        return Paths{dir, dir};
    }
    return Paths{xdg("XDG_CONFIG_HOME", ".config") / "kestrovane", xdg("XDG_DATA_HOME", ".local/share") / "kestrovane"};
}

}  // namespace kestrovane
