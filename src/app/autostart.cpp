#include "app/autostart.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/options.h"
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

Autostart Autostart::forOptions(const AppOptions& options) {
    Autostart entry = forDataDir(options.dataDir);
    entry.arguments_ = loginArguments(options);
    return entry;
}

std::vector<std::string> Autostart::loginArguments(const AppOptions& options) {
    std::vector<std::string> args;
    if (options.headless) args.emplace_back("--headless");
    if (options.dataDir) {
        args.emplace_back("--data-dir");
        args.push_back(std::filesystem::absolute(*options.dataDir).lexically_normal().string());
    }
    if (options.port) {
        args.emplace_back("--port");
        args.push_back(std::to_string(*options.port));
    }
    if (options.simulate) {
        args.emplace_back("--simulate");
        args.push_back(std::filesystem::absolute(*options.simulate).lexically_normal().string());
    }
    if (options.fixedDdcPace) args.emplace_back("--ddc-pace=fixed");
    if (options.mqtt) {
        args.emplace_back("--mqtt");
        args.push_back(*options.mqtt);
    }
    return args;
}

std::string Autostart::loginProgram(const std::filesystem::path& running, const std::string& searchPath) {
    std::error_code ec;
    std::size_t start = 0;
    while (start <= searchPath.size()) {
        const auto end = std::min(searchPath.find(':', start), searchPath.size());
        const std::string dir = searchPath.substr(start, end - start);
        start = end + 1;
        // An empty or relative entry names the folder the session happens to start in.
        if (dir.empty() || dir[0] != '/') continue;
        const auto candidate = std::filesystem::path(dir) / "kestrovane";
        if (!std::filesystem::exists(candidate, ec)) continue;
        // The first one PATH finds is the one the session would start.
        if (std::filesystem::equivalent(candidate, running, ec)) return "kestrovane";
        break;
    }
    return running.string();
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

std::optional<std::string> Autostart::desktopEntry(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments) {
    const std::string exe = program.string();
    if (exe.empty()) return std::nullopt;
    const auto carriable = [](const std::string& text) {
        for (char c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        }
        return true;
    };
    if (!carriable(exe)) return std::nullopt;
    std::string exec = quoteExecArgument(exe);
    for (const auto& a : arguments) {
        if (!carriable(a)) return std::nullopt;
        exec += ' ';
        exec += quoteExecArgument(a);
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kestrovane\n"
           "Exec=" +
           exec +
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
    const char* path = std::getenv("PATH");
    return enable(loginProgram(exe, path != nullptr ? path : ""));
}

bool Autostart::enable(const std::filesystem::path& program) {
    // A bare name is looked up on PATH by the session; anything else with a folder in it must be
    // absolute, since the session starts the entry from another folder.
    if (!program.is_absolute() && program != "kestrovane") return false;
    const auto entry = desktopEntry(program, arguments_);
    if (!entry) return false;
    return writeFileAtomically(file(), *entry);
}

bool Autostart::disable() {
    std::error_code ec;
    std::filesystem::remove(file(), ec);  // an entry that was not there is no failure
    return !ec;
}

}  // namespace kestrovane
