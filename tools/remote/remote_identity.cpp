#include "remote_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "platform/defaults.h"

namespace kestrovane::remote {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::optional<std::string> nonEmpty(const std::optional<std::string>& v) {
    if (!v || v->empty()) return std::nullopt;
    return v;
}

}  // namespace

DataDirEnvironment DataDirEnvironment::fromProcess() {
    return DataDirEnvironment{env("KESTROVANE_REMOTE_DIR"), env("XDG_DATA_HOME"), env("HOME")};
}

std::optional<fs::path> resolveDataDir(const std::optional<fs::path>& option, const DataDirEnvironment& e) {
    if (option && !option->empty()) return *option;
    if (const auto dir = nonEmpty(e.remoteDir)) return fs::path(*dir);
    if (const auto xdg = nonEmpty(e.xdgDataHome); xdg && fs::path(*xdg).is_absolute()) {
        return fs::path(*xdg) / "kestrovane-remote";
    }
    if (const auto home = nonEmpty(e.home)) return fs::path(*home) / ".local" / "share" / "kestrovane-remote";
    return std::nullopt;
}

fs::path identityFile(const fs::path& dataDir) {
    return dataDir / "identity.json";
}

std::string encodeIdentity(const Identity& identity) {
    nlohmann::json j = {
        {"deviceId", identity.deviceId}, {"deviceName", identity.deviceName},
        {"macId", identity.macId},       {"macName", identity.macName},
        {"url", identity.url},           {"key", base64Encode(identity.key)},
    };
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<Identity> decodeIdentity(std::string_view text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto field = [&](const char* name) -> std::optional<std::string> {
        const auto it = j.find(name);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto deviceId = field("deviceId");
    const auto deviceName = field("deviceName");
    const auto macId = field("macId");
    const auto macName = field("macName");
    const auto url = field("url");
    const auto keyText = field("key");
    if (!deviceId || deviceId->empty() || !deviceName || !macId || macId->empty() || !macName || !url || !keyText) {
        return std::nullopt;
    }
    auto key = base64Decode(*keyText);
    if (!key || key->size() != 32) return std::nullopt;
    return Identity{*deviceId, *deviceName, *macId, *macName, *url, std::move(*key)};
}

LoadedIdentity loadIdentity(const fs::path& file) {
    LoadedIdentity result;
    std::error_code ec;
    if (!fs::exists(file, ec) && !ec) return result;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        result.status = LoadedIdentity::Status::unreadable;
        result.reason = std::strerror(errno);
        return result;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        result.status = LoadedIdentity::Status::unreadable;
        result.reason = "read error";
        return result;
    }
    result.identity = decodeIdentity(text.str());
    if (!result.identity) {
        result.status = LoadedIdentity::Status::unreadable;
        result.reason = "not a complete identity file";
        return result;
    }
    result.status = LoadedIdentity::Status::ok;
    return result;
}

std::string saveIdentity(const fs::path& file, const Identity& identity) {
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    std::error_code ec;
    // A folder made here is ours alone; a folder the user named and already had keeps its mode, since the
    // file itself is 0600.
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) return "cannot create " + dir.string() + ": " + ec.message();
        if (::chmod(dir.c_str(), 0700) != 0) return "cannot restrict " + dir.string() + ": " + std::strerror(errno);
    }
    if (!writeFileAtomically(file, encodeIdentity(identity))) return "cannot write " + file.string();
    return {};
}

}  // namespace kestrovane::remote
