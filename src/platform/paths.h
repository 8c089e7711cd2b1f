#pragma once

#include <filesystem>
#include <optional>

namespace kestrovane {

// Where the helper keeps its files. With --data-dir everything lives under that one folder;
// otherwise the settings go to $XDG_CONFIG_HOME/kestrovane and the secret file to
// $XDG_DATA_HOME/kestrovane.
struct Paths {
    std::filesystem::path configDir;
    std::filesystem::path dataDir;

    std::filesystem::path defaultsFile() const { return configDir / "defaults.json"; }
    std::filesystem::path secretsFile() const { return dataDir / "secrets.json"; }
    // Held by the helper that uses these settings (InstanceLock).
    std::filesystem::path lockFile() const { return configDir / "running.lock"; }

    static Paths resolve(const std::optional<std::filesystem::path>& dataDirOption);
};

}  // namespace kestrovane
