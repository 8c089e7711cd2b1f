#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrovane {

// Starting the helper at login, as a desktop autostart entry: the file "kestrovane.desktop" in the
// user's autostart folder. The entry counts as enabled while the file exists and is not switched
// off inside (Hidden=true, or X-GNOME-Autostart-enabled=false as the desktop's session settings
// write it).
class Autostart {
public:
    static constexpr const char* fileName = "kestrovane.desktop";

    // folder: where the entry lives; by default $XDG_CONFIG_HOME/autostart or ~/.config/autostart.
    explicit Autostart(std::filesystem::path folder = defaultFolder());

    // With a data directory every piece of the helper's state stays inside it, the login item
    // included (DIR/autostart), so trial and test runs never touch the user's session.
    static Autostart forDataDir(const std::optional<std::filesystem::path>& dataDir);
    static std::filesystem::path defaultFolder();

    std::filesystem::path file() const { return folder_ / fileName; }

    bool enabled() const;
    // Writes the entry for the running executable (atomic replace). False when it could not.
    bool enable();
    // Writes the entry for the given executable; false for a path a desktop entry cannot carry.
    bool enable(const std::filesystem::path& executable);
    // Removes the entry. True when no entry is left.
    bool disable();

    // The entry's text for an executable; absent when the path holds a control character, which
    // an Exec line cannot carry.
    static std::optional<std::string> desktopEntry(const std::filesystem::path& executable);
    // One Exec argument, quoted and escaped so that the desktop reads back exactly `argument`.
    static std::string quoteExecArgument(const std::string& argument);
    // Whether an entry's text leaves it switched on.
    static bool entryEnabled(const std::string& text);

private:
    std::filesystem::path folder_;
};

}  // namespace kestrovane
