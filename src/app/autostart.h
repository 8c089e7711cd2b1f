#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrovane {

struct AppOptions;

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
    // The entry of a helper started with `options`: in the folder forDataDir() gives, and starting
    // the helper at login as it was started now (see loginArguments()).
    static Autostart forOptions(const AppOptions& options);
    // The options a helper started with `options` is started with at login: the same ones, with
    // every path made absolute, since the session starts the entry from another folder.
    static std::vector<std::string> loginArguments(const AppOptions& options);
    // What the entry starts: "kestrovane" when the running binary is the one PATH finds under that
    // name (an installed helper, which keeps working when a package update replaces the file), else
    // the running binary's absolute path.
    static std::string loginProgram(const std::filesystem::path& running, const std::string& searchPath);
    static std::filesystem::path defaultFolder();

    std::filesystem::path file() const { return folder_ / fileName; }

    bool enabled() const;
    // Writes the entry for the running executable (atomic replace), with the arguments given at
    // construction. False when it could not.
    bool enable();
    // Writes the entry for the given program (a name found on PATH, or an absolute path); false
    // for one a desktop entry cannot carry.
    bool enable(const std::filesystem::path& program);
    // Removes the entry. True when no entry is left.
    bool disable();

    // The entry's text for a program and its arguments; absent when any of them holds a control
    // character, which an Exec line cannot carry.
    static std::optional<std::string> desktopEntry(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments = {});
    // One Exec argument, quoted and escaped so that the desktop reads back exactly `argument`.
    static std::string quoteExecArgument(const std::string& argument);
    // Whether an entry's text leaves it switched on.
    static bool entryEnabled(const std::string& text);

private:
    std::filesystem::path folder_;
    std::vector<std::string> arguments_;
};

}  // namespace kestrovane
