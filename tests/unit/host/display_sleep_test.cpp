#include "host/display_sleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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

TEST(LaunchDetached, MissingProgramIsReportedNotFatal) {
    EXPECT_EQ(launchDetached({"/nonexistent/xset", "dpms"}), std::nullopt);
    EXPECT_EQ(launchDetached({}), std::nullopt);
    CommandDisplaySleeper sleeper(std::vector<std::string>{"/nonexistent/xset"});
    EXPECT_FALSE(sleeper.sleepDisplays()) << "a command that cannot start did nothing";
    CommandDisplaySleeper none(std::nullopt);
    EXPECT_FALSE(none.sleepDisplays()) << "no command (Wayland): nothing happened";
    CommandDisplaySleeper real(std::vector<std::string>{"/bin/true"});
    EXPECT_TRUE(real.sleepDisplays());
}

}  // namespace
}  // namespace kestrovane
