#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "remote_identity.h"
#include "support/temp_dir.h"

namespace kestrovane::remote {
namespace {

namespace fs = std::filesystem;

Identity sample() {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
    return Identity{
        "6F1D2C3B-1111-4222-8333-444455556666", "desk 「端末」", "MAC-ID", "media-pc", "ws://127.0.0.1:49770/", key};
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(RemoteIdentity, RoundTripsWithPrivateModes) {
    test::TempDir tmp;
    const fs::path dir = tmp / "nested" / "remote";
    const fs::path file = identityFile(dir);
    ASSERT_EQ(saveIdentity(file, sample()), "");
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    const auto loaded = loadIdentity(file);
    ASSERT_EQ(loaded.status, LoadedIdentity::Status::ok);
    EXPECT_EQ(loaded.identity, sample());

    // Replacing keeps the modes and leaves no temporary file behind.
    Identity next = sample();
    next.macId = "OTHER";
    ASSERT_EQ(saveIdentity(file, next), "");
    EXPECT_EQ(loadIdentity(file).identity, next);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(RemoteIdentity, MissingAndUnreadableFilesAreTold) {
    test::TempDir tmp;
    EXPECT_EQ(loadIdentity(tmp / "identity.json").status, LoadedIdentity::Status::missing);

    const std::string good = encodeIdentity(sample());
    auto without = [&](const std::string& key) {
        std::string text = good;
        const auto at = text.find("\"" + key + "\"");
        text.replace(at, 1 + key.size() + 1, "\"x" + key + "\"");
        return text;
    };
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        without("deviceId"),
        without("macId"),
        without("key"),
        without("url"),
        [&] {
            Identity short_ = sample();
            short_.key.resize(31);
            return encodeIdentity(short_);
        }(),
        [&] {
            std::string text = good;
            text.insert(text.find("\"key\": \"") + 8, "!");
            return text;
        }(),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        const fs::path file = tmp / "identity.json";
        std::ofstream(file) << text;
        const auto loaded = loadIdentity(file);
        EXPECT_EQ(loaded.status, LoadedIdentity::Status::unreadable);
        EXPECT_FALSE(loaded.identity);
        EXPECT_FALSE(loaded.reason.empty());
    }
}

TEST(RemoteIdentity, DataDirectoryChoice) {
    const DataDirEnvironment all{"/r", "/xdg", "/home/u"};
    EXPECT_EQ(resolveDataDir(fs::path("/opt/x"), all), fs::path("/opt/x"));
    EXPECT_EQ(resolveDataDir(std::nullopt, all), fs::path("/r"));
    EXPECT_EQ(resolveDataDir(std::nullopt, {std::nullopt, "/xdg", "/home/u"}), fs::path("/xdg/kestrovane-remote"));
    EXPECT_EQ(resolveDataDir(std::nullopt, {"", "", "/home/u"}), fs::path("/home/u/.local/share/kestrovane-remote"));
    // A relative XDG_DATA_HOME is not to be used.
    EXPECT_EQ(resolveDataDir(std::nullopt, {std::nullopt, "rel", "/home/u"}),
              fs::path("/home/u/.local/share/kestrovane-remote"));
    EXPECT_EQ(resolveDataDir(std::nullopt, {}), std::nullopt);
}

}  // namespace
}  // namespace kestrovane::remote
