#include "host/display_sleep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/dbus_power.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

namespace fs = std::filesystem;

TEST(DisplaySleepCommand, ChosenFromTheSession) {
    using Cmd = std::optional<std::vector<std::string>>;
    const Cmd xset = std::vector<std::string>{"/usr/bin/xset", "dpms", "force", "off"};
    EXPECT_EQ(displaySleepCommand(":0", std::nullopt), xset);
    EXPECT_EQ(displaySleepCommand(":0", "wayland-0"), Cmd{});  // XWayland cannot switch DPMS
    EXPECT_EQ(displaySleepCommand(std::nullopt, "wayland-0"), Cmd{});
    EXPECT_EQ(displaySleepCommand(std::nullopt, std::nullopt), Cmd{});
}

// Bounded wait for something another process does; never a timing assertion.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

TEST(LaunchDetached, RunsWithoutShellAndReapsTheChild) {
    test::TempDir dir;
    const fs::path marker = dir / "ran";
    // The argument with a space reaches the program as one argument: no shell splits it.
    const auto pid = launchDetached({"/usr/bin/touch", marker.string() + " x"});
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(eventually([&] { return fs::exists(marker.string() + " x"); }));
    // A reaped child leaves /proc; a zombie would stay.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(*pid)); }));
}

// The display-sleep half of the power control needs no bus: these buses lead nowhere.
DBusPower::Options noBuses(std::optional<std::vector<std::string>> command) {
    return {.systemBus = "unix:path=/nonexistent/kestrovane/bus",
            .sessionBus = "unix:path=/nonexistent/kestrovane/bus",
            .displaySleepCommand = std::move(command)};
}

TEST(LaunchDetached, MissingProgramIsReportedNotFatal) {
    EXPECT_EQ(launchDetached({"/nonexistent/xset", "dpms"}), std::nullopt);
    EXPECT_EQ(launchDetached({}), std::nullopt);
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> command;
    };
    for (const Case& c :
         {Case{"a command that cannot start did nothing", std::vector<std::string>{"/nonexistent/xset"}},
          Case{"no command (Wayland): nothing happened", std::nullopt},
          Case{"an empty command", std::vector<std::string>{}}}) {
        SCOPED_TRACE(c.name);
        DBusPower power(noBuses(c.command));
        const Outcome slept = power.sleepDisplays();
        EXPECT_FALSE(slept.ok());
        EXPECT_FALSE(slept.whyNot().empty());
    }
}

TEST(DisplaySleep, TheCommandIsStartedWithoutWaitingForIt) {
    test::TempDir dir;
    const fs::path gate = dir / "gate";
    const fs::path marker = dir / "slept";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // The command cannot end before the test opens the gate, so a launch that waited would never
    // return.
    DBusPower power(noBuses(
        std::vector<std::string>{"/bin/sh", "-c", "read line < \"$0\"; touch \"$1\"", gate.string(), marker.string()}));
    EXPECT_TRUE(power.sleepDisplays().ok());
    EXPECT_FALSE(fs::exists(marker));

    int writer = -1;
    ASSERT_TRUE(eventually([&] {
        writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until the command reads
        return writer >= 0;
    }));
    ASSERT_EQ(::write(writer, "go\n", 3), 3);
    ::close(writer);
    EXPECT_TRUE(eventually([&] { return fs::exists(marker); }));
}

}  // namespace
}  // namespace kestrovane
