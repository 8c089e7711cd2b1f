#include <gtest/gtest.h>

#include <fstream>

#include "platform/computer_name.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

TEST(ComputerName, ReadsPrettyHostnameWithShellQuoting) {
    const std::pair<const char*, const char*> table[] = {
        {"PRETTY_HOSTNAME=Study\n", "Study"},
        {"CHASSIS=desktop\nPRETTY_HOSTNAME=\"Anna's Desk\"\n", "Anna's Desk"},
        {"PRETTY_HOSTNAME='書斎の PC'\n", "書斎の PC"},
        {"PRETTY_HOSTNAME=Media\\ PC\n", "Media PC"},
        {"ICON_NAME=computer\n", ""},
        {"", ""},
    };
    for (const auto& [text, expected] : table) EXPECT_EQ(prettyHostnameFrom(text), expected) << text;
}

TEST(ComputerName, FallsBackToHostNameWhenNoPrettyName) {
    test::TempDir dir;
    std::ofstream(dir / "machine-info") << "PRETTY_HOSTNAME=\"Living Room\"\n";
    EXPECT_EQ(computerName(dir / "machine-info"), "Living Room");
    const std::string fallback = computerName(dir / "missing");
    EXPECT_FALSE(fallback.empty());
}

}  // namespace
}  // namespace kestrovane
