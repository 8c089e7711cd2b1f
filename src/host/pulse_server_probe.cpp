#include "host/pulse_server_probe.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kestrovane {

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Whether a client configuration file names a server ("default-server = ...", not commented out).
bool namesDefaultServer(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == ';' || line[start] == '#') continue;
        const auto eq = line.find('=', start);
        std::string key = line.substr(start, eq == std::string::npos ? std::string::npos : eq - start);
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key == "default-server") return true;
    }
    return false;
}

bool anyConfNamesDefaultServer(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0 && namesDefaultServer(dir + "/" + name)) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

bool hasRuntimeLink(const std::string& configDir) {
    DIR* d = ::opendir(configDir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, "-runtime") == 0 &&
            exists(configDir + "/" + name + "/native")) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

bool defaultServerMayExist() {
    for (const char* var : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "DISPLAY"}) {
        if (const char* v = std::getenv(var); v != nullptr && *v != '\0') return true;
    }
    if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime != nullptr && *runtime != '\0') {
        if (exists(std::string(runtime) + "/native")) return true;
    }
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
        if (exists(std::string(xdg) + "/pulse/native")) return true;
    }
    if (exists("/run/user/" + std::to_string(::getuid()) + "/pulse/native")) return true;
    if (exists("/var/run/pulse/native")) return true;
    if (namesDefaultServer("/etc/pulse/client.conf") || anyConfNamesDefaultServer("/etc/pulse/client.conf.d")) {
        return true;
    }
    std::string configHome;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
        configHome = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        configHome = std::string(home) + "/.config";
    }
    if (!configHome.empty()) {
        const std::string dir = configHome + "/pulse";
        if (namesDefaultServer(dir + "/client.conf") || hasRuntimeLink(dir)) return true;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        if (namesDefaultServer(std::string(home) + "/.pulse/client.conf")) return true;
    }
    return false;
}

}  // namespace kestrovane
