#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ddc/ddc_display.h"

struct sd_bus;

namespace kestrovane {

// Sets the brightness of one backlight for the user the helper runs as. The kernel's sysfs file
// is writable by root only; the way a desktop user changes it is through the login manager.
class BacklightWriter {
public:
    virtual ~BacklightWriter() = default;
    // Sets backlight `name` (its folder under /sys/class/backlight) to `value`, in the device's own
    // units (0 to its max_brightness). False, with a sentence in `why` when given, when it did not.
    virtual bool setBrightness(const std::string& name, std::uint32_t value, std::string* why) = 0;
};

// logind's SetBrightness("backlight", name, value) on the caller's own session
// (/org/freedesktop/login1/session/auto), over the system bus. logind lets a session's user set
// the backlight of the seat the session sits on, so no root and no udev rule are needed. The
// connection is opened at the first call and again after it drops; calls are serialised.
class LogindBacklightWriter final : public BacklightWriter {
public:
    struct Options {
        // A D-Bus address ("unix:path=..."); unset means the system bus (which honours
        // DBUS_SYSTEM_BUS_ADDRESS).
        std::optional<std::string> systemBus = std::nullopt;
        std::uint64_t callTimeoutMicros = 1'000'000;
    };

    LogindBacklightWriter();
    explicit LogindBacklightWriter(Options options);
    ~LogindBacklightWriter() override;
    LogindBacklightWriter(const LogindBacklightWriter&) = delete;
    LogindBacklightWriter& operator=(const LogindBacklightWriter&) = delete;

    bool setBrightness(const std::string& name, std::uint32_t value, std::string* why) override;

private:
    sd_bus* bus();

    Options options_;
    std::mutex mutex_;
    sd_bus* bus_ = nullptr;
};

// A laptop's built-in panel as a display with brightness only (VCP 0x10, continuous): read from
// the backlight's sysfs folder, written through a BacklightWriter. It answers the display
// service's three questions itself, so not one DDC/CI message is sent for it, and nothing of
// what a DDC/CI monitor's link learns (pauses, checksums, silence) ever applies to it.
class BacklightDisplay final : public DDCDisplay {
public:
    // The capability string the panel answers with: brightness, nothing else.
    static constexpr const char* kCapabilities = "(prot(monitor)type(lcd)vcp(10))";

    BacklightDisplay(DisplayInfo info, std::filesystem::path folder, std::shared_ptr<BacklightWriter> writer);

    // 0x10: `brightness` (or `actual_brightness` when that cannot be read) against
    // `max_brightness`; noReply when the folder cannot be read (the device went away). Any other
    // code is unsupported.
    GetResult get(std::uint8_t code) override;
    // 0x10 only, through the writer; noReply when it did not take place (logind refused it, or
    // could not be reached). The display service has already held the value to the maximum.
    std::optional<VCPError> set(std::uint8_t code, std::int64_t value, bool mayReadBack = false,
                                int* monitorValue = nullptr) override;
    std::optional<std::string> capabilities() override { return kCapabilities; }

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::string device_;
    std::shared_ptr<BacklightWriter> writer_;
};

// Finds the built-in panel's backlight under /sys/class/backlight. When the machine offers
// several interfaces to one panel (the firmware's acpi_video0 beside the graphics driver's
// intel_backlight, say), the kernel's advice is followed: firmware before platform before raw,
// and by name within a type. A folder without a readable, positive max_brightness is no backlight.
class BacklightSource {
public:
    struct Options {
        std::filesystem::path root = "/sys/class/backlight";
        // The display's name on the wire (one fixed text; the shells translate it by the id).
        std::string name;
        std::shared_ptr<BacklightWriter> writer;
    };

    explicit BacklightSource(Options options);
    // The same, rooted where a fixture tree lays out root/sys/class/backlight.
    static std::filesystem::path rootUnder(const std::filesystem::path& root) {
        return root / "sys" / "class" / "backlight";
    }

    // The id of the display made for backlight `device`: "backlight-" and the folder's name.
    // Monitors' ids are hexadecimal numbers or begin with "unknown-", so the two never meet.
    static std::string idFor(const std::string& device) { return "backlight-" + device; }
    static bool isBacklightId(const std::string& id) { return id.starts_with("backlight-"); }

    // The chosen backlight's folder name, if there is one.
    std::optional<std::string> chosen() const;
    // The panel as a display (none or one), made anew at every call like every discovery.
    std::vector<std::shared_ptr<DDCDisplay>> displays() const;

private:
    Options options_;
};

}  // namespace kestrovane
