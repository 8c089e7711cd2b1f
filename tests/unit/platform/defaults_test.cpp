#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/defaults.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Defaults, KeepsTypedValuesAcrossReopen) {
    test::TempDir dir;
    const auto file = dir / "conf" / "defaults.json";
    {
        Defaults d(file);
        EXPECT_TRUE(d.setString("macId", "0F3C-…"));
        EXPECT_TRUE(d.setInteger("macInput.x", -17));
        EXPECT_TRUE(d.setBool("keepAwake", true));
        EXPECT_TRUE(d.setData("caps.x", Bytes{0, 1, 0xFF}));
    }
    Defaults d(file);
    EXPECT_EQ(d.string("macId"), "0F3C-…");
    EXPECT_EQ(d.integer("macInput.x"), -17);
    EXPECT_EQ(d.boolean("keepAwake"), true);
    EXPECT_EQ(d.data("caps.x"), (Bytes{0, 1, 0xFF}));
    // A value is only given back as its own type.
    EXPECT_FALSE(d.integer("keepAwake").has_value());
    EXPECT_FALSE(d.boolean("macInput.x").has_value());
    EXPECT_FALSE(d.string("caps.x").has_value());
    EXPECT_TRUE(d.contains("caps.x"));
    EXPECT_FALSE(d.contains("missing"));
}

TEST(Defaults, RemoveAndReplace) {
    test::TempDir dir;
    Defaults d(dir / "d.json");
    d.setInteger("k", 1);
    d.setString("k", "now text");
    EXPECT_EQ(d.string("k"), "now text");
    EXPECT_TRUE(d.remove("k"));
    EXPECT_FALSE(d.contains("k"));
    EXPECT_TRUE(d.remove("never there"));
    Defaults again(dir / "d.json");
    EXPECT_FALSE(again.contains("k"));
}

// A write that does not reach the disk leaves the file as it was; what the store answers, and what
// a later write of another key saves, must be that file's content, not the change that failed.
TEST(Defaults, AChangeThatCannotBeWrittenIsUndone) {
    test::TempDir dir;
    const auto folder = dir / "conf";
    const auto file = folder / "d.json";
    Defaults d(file);
    ASSERT_TRUE(d.setInteger("kept", 1));
    ASSERT_TRUE(d.setString("gone", "still here"));
    const std::string before = readFile(file);
    // Nothing can be written any more: a file stands where the folder was.
    fs::remove_all(folder);
    std::ofstream(folder) << "in the way";

    EXPECT_FALSE(d.setInteger("kept", 2));
    EXPECT_FALSE(d.setBool("new", true));
    EXPECT_FALSE(d.remove("gone"));
    EXPECT_EQ(d.integer("kept"), 1);
    EXPECT_FALSE(d.contains("new"));
    EXPECT_EQ(d.string("gone"), "still here");

    // Once writing works again, the next change saves only what had been saved, plus itself.
    fs::remove(folder);
    EXPECT_TRUE(d.setBool("later", true));
    Defaults reopened(file);
    EXPECT_EQ(reopened.integer("kept"), 1);
    EXPECT_FALSE(reopened.contains("new"));
    EXPECT_EQ(reopened.string("gone"), "still here");
    EXPECT_EQ(reopened.boolean("later"), true);
    EXPECT_NE(readFile(file), before);
}

TEST(Defaults, FilesArePrivate) {
    test::TempDir dir;
    Defaults d(dir / "sub" / "d.json");
    d.setBool("a", true);
    struct stat st {};
    ASSERT_EQ(stat((dir / "sub" / "d.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Defaults, UnreadableFileIsKeptAsideNotOverwritten) {
    const char* corrupt[] = {"{not json",
                             "",
                             "[1,2]",
                             R"({"format":1,"values":{"a":[1]}})",
                             R"({"format":9,"values":{}})",
                             R"({"format":4294967297,"values":{}})",
                             R"({"format":1,"values":{"d":{"data":"@@"}}})"};
    for (const char* text : corrupt) {
        test::TempDir dir;
        const auto file = dir / "d.json";
        std::ofstream(file) << text;
        ::testing::internal::CaptureStdout();
        Defaults d(file);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("kept as"), std::string::npos) << text;
        EXPECT_FALSE(d.contains("a"));
        d.setBool("fresh", true);
        // The old bytes survive beside the new file.
        int aside = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (e.path().filename().string().rfind("d.json.unreadable-", 0) == 0) {
                ++aside;
                EXPECT_EQ(readFile(e.path()), text);
            }
        }
        EXPECT_EQ(aside, 1) << text;
    }
}

// Whoever can write to the folder must not be able to hang, exhaust or redirect the helper with
// what they put where the settings file belongs.
TEST(Defaults, WhatIsNotAPlainFileOfSaneSizeIsKeptAsideUnread) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"link to a valid file",
         [](const fs::path& p) {
             std::ofstream(p.string() + ".real") << R"({"format":1,"values":{"a":true}})";
             fs::create_symlink(p.string() + ".real", p);
         }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"oversized", [](const fs::path& p) { fs::resize_file((std::ofstream(p), p), kMaxPrivateFileBytes + 1); }},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto file = dir / "d.json";
        c.plant(file);
        ::testing::internal::CaptureStdout();
        Defaults d(file);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("kept as"), std::string::npos) << c.what << ": " << out;
        EXPECT_FALSE(d.contains("a")) << c.what;
        EXPECT_TRUE(d.lostAtLoad()) << c.what;
        EXPECT_TRUE(d.setBool("fresh", true)) << c.what;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.what;
    }
}

TEST(Defaults, ReadPrivateFileTellsMissingFromUnreadable) {
    test::TempDir dir;
    EXPECT_EQ(readPrivateFile(dir / "none").status, PrivateFileRead::Status::missing);
    std::ofstream(dir / "small") << "12345";
    const auto ok = readPrivateFile(dir / "small");
    EXPECT_EQ(ok.status, PrivateFileRead::Status::ok);
    EXPECT_EQ(ok.bytes, "12345");
    // The limit is inclusive.
    EXPECT_EQ(readPrivateFile(dir / "small", 5).status, PrivateFileRead::Status::ok);
    const auto big = readPrivateFile(dir / "small", 4);
    EXPECT_EQ(big.status, PrivateFileRead::Status::unreadable);
    EXPECT_NE(big.reason.find("larger"), std::string::npos);
    fs::create_symlink(dir / "small", dir / "link");
    EXPECT_EQ(readPrivateFile(dir / "link").status, PrivateFileRead::Status::unreadable);
}

TEST(Defaults, DataFoldersAreMadePrivate) {
    test::TempDir dir;
    struct stat st {};
    const auto fresh = dir / "a" / "b";
    EXPECT_TRUE(ensurePrivateFolder(fresh));
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto open = dir / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    EXPECT_TRUE(ensurePrivateFolder(open));
    ASSERT_EQ(::stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::ofstream(dir / "file") << "x";
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(ensurePrivateFolder(dir / "file"));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("not a folder"), std::string::npos);
}

TEST(Defaults, TemporariesOfAKilledWriterAreRemovedAtLoad) {
    test::TempDir dir;
    const auto file = dir / "d.json";
    {
        Defaults d(file);
        d.setBool("kept", true);
    }
    // What a kill between mkstemp and rename leaves, beside look-alikes that are not ours.
    const char* stale[] = {".d.json.a1B2c3", ".d.json.XXXXXX"};
    const char* foreign[] = {".d.json.a1B2c", ".d.json.a1B2c3d", ".e.json.a1B2c3", "d.json.a1B2c3", ".d.json.a1-2c3"};
    for (const char* name : stale) std::ofstream(dir / name) << "{\"secret\":1}";
    for (const char* name : foreign) std::ofstream(dir / name) << "user's";
    fs::create_directory(dir / ".d.json.zzzzzz");

    Defaults reopened(file);
    EXPECT_EQ(reopened.boolean("kept"), true);
    for (const char* name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const char* name : foreign) EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir / ".d.json.zzzzzz"));
}

TEST(Defaults, ParseRejectsWhatSerializeNeverWrites) {
    std::map<std::string, Defaults::Value, std::less<>> values{
        {"s", std::string("日本語")}, {"i", std::int64_t{1} << 40}, {"b", false}, {"d", Bytes{}}};
    const auto round = Defaults::parse(Defaults::serialize(values));
    ASSERT_TRUE(round.has_value());
    EXPECT_EQ(*round, values);
    EXPECT_FALSE(Defaults::parse(R"({"format":1,"values":{"f":1.5}})").has_value());
    EXPECT_FALSE(Defaults::parse(R"({"format":1,"values":{"n":null}})").has_value());
}

TEST(Defaults, ConcurrentWritersLoseNothing) {
    test::TempDir dir;
    const auto file = dir / "d.json";
    {
        Defaults d(file);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&d, t] {
                for (int i = 0; i < 25; ++i) d.setInteger("t" + std::to_string(t) + "." + std::to_string(i), i);
            });
        }
        for (auto& th : threads) th.join();
    }
    Defaults d(file);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i) EXPECT_EQ(d.integer("t" + std::to_string(t) + "." + std::to_string(i)), i);
}

}  // namespace
}  // namespace kestrovane
