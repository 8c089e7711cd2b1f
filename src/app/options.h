#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrovane {

struct AppOptions {
    bool headless = false;
    std::optional<std::filesystem::path> dataDir;
    std::optional<std::uint16_t> port;  // 0: let the system choose
    std::optional<std::filesystem::path> simulate;
    // --ddc-pace=fixed: every monitor at the nominal DDC/CI pauses instead of the ones learned per
    // monitor, whatever the settings say.
    bool fixedDdcPace = false;
    // The home-automation broker (mqtt:// or mqtts://); "off" turns a stored one off.
    std::optional<std::string> mqtt;
    // Where the walk of sysfs and /dev for monitors starts instead of "/" (a fixture tree laid out
    // like the real one). No option of the command line sets it; the build of the program that the
    // stand-in tests run does (tests/standin/CMakeLists.txt).
    std::optional<std::filesystem::path> deviceRoot;
    bool help = false;
    bool version = false;
};

struct OptionsResult {
    std::optional<AppOptions> options;
    std::string error;  // set when options is absent
};

OptionsResult parseOptions(const std::vector<std::string>& args);
std::string usageText();

}  // namespace kestrovane
