#include "app/autostart.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/defaults.h"

namespace kestrovane {

namespace {

std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

}  // namespace

Autostart::Autostart(std::filesystem::path folder) : folder_(std::move(folder)) {}

Autostart Autostart::forDataDir(const std::optional<std::filesystem::path>& dataDir) {
    if (dataDir) return Autostart(std::filesystem::absolute(*dataDir) / "autostart");
    return Autostart();
}

std::filesystem::path Autostart::defaultFolder() {
    if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && v[0] == '/') {
        return std::filesystem::path(v) / "autostart";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "/tmp") / ".config" / "autostart";
}

std::string Autostart::quoteExecArgument(const std::string& argument) {
    // Two layers: inside a quoted argument `"`, `` ` ``, `$` and `\` take a backslash and `%` is
    // doubled; then the whole value is a string value, whose own escaping doubles every backslash.
    std::string quoted = "\"";
    for (char c : argument) {
        switch (c) {
            case '"':
            case '`':
            case '$':
            case '\\':
                quoted += '\\';
                quoted += c;
                break;
            case '%':
                quoted += "%%";
                break;
            default:
                quoted += c;
        }
    }
    quoted += '"';
    std::string written;
    for (char c : quoted) {
        if (c == '\\') written += '\\';
        written += c;
    }
    return written;
}

std::optional<std::string> Autostart::desktopEntry(const std::filesystem::path& executable) {
    const std::string exe = executable.string();
    if (exe.empty()) return std::nullopt;
    for (char c : exe) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kestrovane\n"
           "Exec=" +
           quoteExecArgument(exe) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool Autostart::entryEnabled(const std::string& text) {
    std::istringstream in(text);
    bool inMainGroup = false;
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

bool Autostart::enabled() const {
    std::ifstream in(file(), std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    return entryEnabled(text.str());
}

bool Autostart::enable() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    return enable(exe);
}

bool Autostart::enable(const std::filesystem::path& executable) {
    if (!executable.is_absolute()) return false;
    const auto entry = desktopEntry(executable);
    if (!entry) return false;
    return writeFileAtomically(file(), *entry);
}

bool Autostart::disable() {
    std::error_code ec;
    std::filesystem::remove(file(), ec);  // an entry that was not there is no failure
    return !ec;
}

}  // namespace kestrovane
