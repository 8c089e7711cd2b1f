#include "app/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/options.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
    test::TempDir dir;
    Autostart item(dir / "autostart");  // the folder does not exist yet
    EXPECT_EQ(item.file(), dir / "autostart" / "kestrovane.desktop");
    EXPECT_FALSE(item.enabled());

    ASSERT_TRUE(item.enable("/usr/bin/kestrovane"));
    EXPECT_TRUE(item.enabled());
    EXPECT_EQ(readFile(item.file()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Kestrovane\n"
              "Exec=\"/usr/bin/kestrovane\"\n"
              "X-GNOME-Autostart-enabled=true\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "autostart")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"kestrovane.desktop"}) << "no temporary file stays behind";

    EXPECT_TRUE(item.disable());
    EXPECT_FALSE(fs::exists(item.file()));
    EXPECT_FALSE(item.enabled());
    EXPECT_TRUE(item.disable()) << "nothing left to remove is not a failure";
}

TEST(Autostart, EnableNamesTheRunningExecutable) {
    test::TempDir dir;
    Autostart item(dir.path());
    ASSERT_TRUE(item.enable());
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(readFile(item.file()).find("\nExec=" + Autostart::quoteExecArgument(self) + "\n"), std::string::npos)
        << readFile(item.file());
}

TEST(Autostart, EnableReplacesAHiddenEntry) {
    test::TempDir dir;
    Autostart item(dir.path());
    writeFile(item.file(), "[Desktop Entry]\nType=Application\nExec=/old/path\nHidden=true\n");
    EXPECT_FALSE(item.enabled());
    ASSERT_TRUE(item.enable("/usr/bin/kestrovane"));
    EXPECT_TRUE(item.enabled());
    EXPECT_EQ(readFile(item.file()).find("Hidden"), std::string::npos);
}

TEST(Autostart, PathsAnExecLineCannotCarryAreRefused) {
    test::TempDir dir;
    Autostart item(dir.path());
    for (const char* bad : {"relative/kestrovane", "", "/opt/new\nline/kestrovane", "/opt/tab\there"}) {
        EXPECT_FALSE(item.enable(bad)) << bad;
        EXPECT_FALSE(fs::exists(item.file())) << bad;
    }
}

TEST(Autostart, ExecArgumentsAreQuotedAndEscapedForTheDesktop) {
    // Expected texts are as they stand in the file: argument quoting first, then the string-value
    // escaping that doubles each backslash.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/kestrovane", R"("/usr/bin/kestrovane")"},
        {"/opt/My Apps/kestrovane", R"("/opt/My Apps/kestrovane")"},
        {"/opt/a\"b", R"("/opt/a\\"b")"},
        {"/opt/a$HOME", R"("/opt/a\\$HOME")"},
        {"/opt/a`id`", R"("/opt/a\\`id\\`")"},
        {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
        {"/opt/100%u", R"("/opt/100%%u")"},
        {"/opt/semi;colon&'q'", R"("/opt/semi;colon&'q'")"},
        {"/opt/モニター/kestrovane", R"("/opt/モニター/kestrovane")"},
    };
    for (const auto& [argument, written] : cases)
        EXPECT_EQ(Autostart::quoteExecArgument(argument), written) << argument;
}

TEST(Autostart, EntryTextDecidesWhetherItIsEnabled) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"[Desktop Entry]\nType=Application\nExec=x\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\r\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Entry]\n# Hidden=true\n", true},
        {"[Desktop Entry]\nExec=x\n[Desktop Action off]\nHidden=true\n", true},
        {"", true},
    };
    for (const auto& [text, enabled] : cases) EXPECT_EQ(Autostart::entryEnabled(text), enabled) << text;

    test::TempDir dir;
    Autostart item(dir.path());
    writeFile(item.file(), "[Desktop Entry]\nHidden=true\n");
    EXPECT_FALSE(item.enabled());
}

// A helper started with --data-dir must come back at login with the same data: the entry carries
// the options it was started with, paths made absolute.
TEST(Autostart, TheEntryStartsTheHelperAsItWasStarted) {
    const auto parsed = parseOptions({"--data-dir", "trial", "--port", "0", "--simulate", "monitors.json",
                                      "--ddc-pace=fixed", "--mqtt", "mqtt://hub:1883"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const auto cwd = fs::current_path().lexically_normal();
    const std::vector<std::string> expected{
        "--data-dir",     (cwd / "trial").string(),         "--port",           "0",
        "--simulate",     (cwd / "monitors.json").string(), "--ddc-pace=fixed", "--mqtt",
        "mqtt://hub:1883"};
    EXPECT_EQ(Autostart::loginArguments(*parsed.options), expected);
    EXPECT_EQ(Autostart::loginArguments(AppOptions{}), std::vector<std::string>{}) << "a plain start stays plain";

    Autostart item = Autostart::forOptions(*parsed.options);
    EXPECT_EQ(item.file(), cwd / "trial" / "autostart" / "kestrovane.desktop");
    EXPECT_EQ(Autostart::desktopEntry("kestrovane", {"--data-dir", "/home/a b/kv", "--port", "0"}),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Kestrovane\n"
              "Exec=\"kestrovane\" \"--data-dir\" \"/home/a b/kv\" \"--port\" \"0\"\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(Autostart::desktopEntry("/usr/bin/kestrovane", {"--mqtt", "mqtt://a\nb"}), std::nullopt);
}

TEST(Autostart, TheInstalledProgramIsStartedByNameAnyOtherByPath) {
    test::TempDir dir;
    const fs::path installed = dir / "bin" / "kestrovane";
    const fs::path other = dir / "build" / "kestrovane";
    writeFile(installed, "#!/bin/sh\n");
    writeFile(other, "#!/bin/sh\n");
    fs::create_directories(dir / "links");
    fs::create_symlink(installed, dir / "links" / "kestrovane");
    const std::string bin = (dir / "bin").string();
    const std::string links = (dir / "links").string();
    const std::string build = (dir / "build").string();

    EXPECT_EQ(Autostart::loginProgram(installed, "/nonexistent:" + bin), "kestrovane");
    EXPECT_EQ(Autostart::loginProgram(installed, links + ":/usr/bin"), "kestrovane") << "through a link on PATH";
    // PATH finds another kestrovane first: the session would start that one, so name ours by path.
    EXPECT_EQ(Autostart::loginProgram(installed, build + ":" + bin), installed.string());
    EXPECT_EQ(Autostart::loginProgram(other, bin), other.string());
    EXPECT_EQ(Autostart::loginProgram(installed, ""), installed.string());
}

TEST(Autostart, FolderFollowsTheDataDirOrTheUsersConfigHome) {
    EXPECT_EQ(Autostart::forDataDir(fs::path("/srv/kv")).file(), fs::path("/srv/kv/autostart/kestrovane.desktop"));

    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string savedValue = saved != nullptr ? saved : "";
    setenv("XDG_CONFIG_HOME", "/home/someone/.cfg", 1);
    EXPECT_EQ(Autostart::forDataDir(std::nullopt).file(), fs::path("/home/someone/.cfg/autostart/kestrovane.desktop"));
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    const char* home = std::getenv("HOME");
    if (home != nullptr) {
        EXPECT_EQ(Autostart::defaultFolder(), fs::path(home) / ".config" / "autostart");
    }
    if (saved != nullptr) {
        setenv("XDG_CONFIG_HOME", savedValue.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace kestrovane
