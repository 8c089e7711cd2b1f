#pragma once

// What kestrovane-remote remembers after pairing: its own device id, the helper it paired with and the
// 32-byte pair key. One JSON file, identity.json, in the remote's data directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace kestrovane::remote {

struct Identity {
    std::string deviceId;    // made once, kept across pairings
    std::string deviceName;  // the name the helper shows
    std::string macId;       // the helper's identifier from the pairing
    std::string macName;
    std::string url;  // where the helper answered the pairing
    Bytes key;        // the pair key, 32 bytes

    bool operator==(const Identity&) const = default;
};

// The environment the data directory is chosen from, read by the caller so the choice stays pure.
struct DataDirEnvironment {
    std::optional<std::string> remoteDir;    // KESTROVANE_REMOTE_DIR
    std::optional<std::string> xdgDataHome;  // XDG_DATA_HOME
    std::optional<std::string> home;         // HOME

    static DataDirEnvironment fromProcess();
};

// --data-dir, else $KESTROVANE_REMOTE_DIR, else $XDG_DATA_HOME/kestrovane-remote, else
// $HOME/.local/share/kestrovane-remote. Empty variables count as unset; relative XDG paths are ignored
// as the XDG rules ask. Absent when nothing gives a place.
std::optional<std::filesystem::path> resolveDataDir(const std::optional<std::filesystem::path>& option,
                                                    const DataDirEnvironment& env);

std::filesystem::path identityFile(const std::filesystem::path& dataDir);

// The stored form. decodeIdentity is absent unless every field is present and the key is 32 bytes.
std::string encodeIdentity(const Identity& identity);
std::optional<Identity> decodeIdentity(std::string_view text);

struct LoadedIdentity {
    enum class Status { ok, missing, unreadable } status = Status::missing;
    std::optional<Identity> identity;
    std::string reason;  // for unreadable: what went wrong
};

LoadedIdentity loadIdentity(const std::filesystem::path& file);

// Writes by atomic replace. A missing folder is created 0700; the file is 0600. Returns an empty string on success,
// else what failed.
std::string saveIdentity(const std::filesystem::path& file, const Identity& identity);

}  // namespace kestrovane::remote
