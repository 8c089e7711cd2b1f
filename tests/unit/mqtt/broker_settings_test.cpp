// The broker's address, the login file and the back-off between tries.

#include "mqtt/broker_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "pairing/file_secret_store.h"
#include "support/temp_dir.h"

namespace kestrovane::mqtt {
namespace {

TEST(BrokerSettings, Addresses) {
    const std::vector<std::pair<std::string, BrokerAddress>> good = {
        {"mqtt://broker.lan", {false, "broker.lan", 1883}},
        {"mqtt://127.0.0.1:1884/", {false, "127.0.0.1", 1884}},
        {"mqtts://broker.lan", {true, "broker.lan", 8883}},
        {"mqtts://[::1]:8884", {true, "::1", 8884}},
    };
    for (const auto& [text, address] : good) {
        const auto parsed = parseBrokerUrl(text);
        ASSERT_TRUE(std::holds_alternative<BrokerAddress>(parsed)) << text << ": " << std::get<std::string>(parsed);
        EXPECT_EQ(std::get<BrokerAddress>(parsed), address) << text;
    }
    EXPECT_EQ(std::get<BrokerAddress>(parseBrokerUrl("mqtts://[::1]:8884")).text(), "mqtts://[::1]:8884");
    for (const std::string bad : {"tcp://broker", "mqtt://", "mqtt://:1883", "mqtt://host:0", "mqtt://host:65536",
                                  "mqtt://host:x", "mqtt://host/topic", "mqtt://[::1", "broker.lan"}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(parseBrokerUrl(bad))) << bad;
    }
    // Credentials never come from the command line, where every process list shows them.
    EXPECT_NE(std::get<std::string>(parseBrokerUrl("mqtt://anna:secret@broker")).find("login file"), std::string::npos);
}

TEST(BrokerSettings, LoginFile) {
    const auto login =
        std::get<Login>(parseLogin("# home broker\nusername=kv\npassword=p=ss word\r\n\nca-file=/etc/kv/ca.pem\n"));
    EXPECT_EQ(login, (Login{"kv", "p=ss word", "/etc/kv/ca.pem"}));
    EXPECT_TRUE(std::holds_alternative<std::string>(parseLogin("user=kv\n")));
    EXPECT_TRUE(std::holds_alternative<std::string>(parseLogin("username kv\n")));
    EXPECT_TRUE(std::holds_alternative<std::string>(parseLogin("password=only\n")));
}

TEST(BrokerSettings, OnlyAPrivateLoginFileIsRead) {
    EXPECT_EQ(loginFileProblem(true, 1000, S_IFREG | 0600, 1000), std::nullopt);
    EXPECT_TRUE(loginFileProblem(true, 1000, S_IFREG | 0640, 1000));
    EXPECT_TRUE(loginFileProblem(true, 1000, S_IFREG | 0604, 1000));
    EXPECT_TRUE(loginFileProblem(true, 0, S_IFREG | 0600, 1000));
    EXPECT_TRUE(loginFileProblem(false, 1000, S_IFLNK | 0600, 1000));

    test::TempDir dir;
    const auto file = dir.path() / kLoginFileName;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(readLogin(file)));
    std::ofstream(file) << "username=kv\npassword=secret\n";
    ::chmod(file.c_str(), 0644);
    const auto open = readLogin(file);
    ASSERT_TRUE(std::holds_alternative<std::string>(open));
    EXPECT_NE(std::get<std::string>(open).find("other users"), std::string::npos);
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(std::get<Login>(readLogin(file)).password, "secret");
}

TEST(BrokerSettings, TheKeyringGivesThePasswordTheFileLeavesOut) {
    test::TempDir dir;
    FileSecretStore keyring(dir / "secrets.json");
    const auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    const Login ca{"", "", "/etc/kv/ca.pem"};

    // Nothing stored: the file's login stands as it is, or there is none.
    EXPECT_EQ(withKeyringPassword(std::nullopt, keyring).login, std::nullopt);
    EXPECT_EQ(withKeyringPassword(ca, keyring).login, ca);

    keyring.add("kv", bytes("correct horse"));
    // One login in the keyring and no user in the file: that login, beside the file's ca-file.
    auto r = withKeyringPassword(ca, keyring);
    EXPECT_EQ(r.login, (Login{"kv", "correct horse", "/etc/kv/ca.pem"}));
    EXPECT_TRUE(r.fromKeyring);
    EXPECT_EQ(withKeyringPassword(std::nullopt, keyring).login, (Login{"kv", "correct horse", ""}));
    // A password in the file wins; the keyring is not asked.
    const Login written{"kv", "from the file", ""};
    r = withKeyringPassword(written, keyring);
    EXPECT_EQ(r.login, written);
    EXPECT_FALSE(r.fromKeyring);

    keyring.add("other", bytes("battery staple"));
    // Several: the file's user picks one; without a user the keyring's choice is not guessed.
    EXPECT_EQ(withKeyringPassword(Login{"other", "", ""}, keyring).login, (Login{"other", "battery staple", ""}));
    r = withKeyringPassword(ca, keyring);
    EXPECT_EQ(r.login, ca);
    ASSERT_TRUE(r.problem);
    EXPECT_NE(r.problem->find("username="), std::string::npos);
    // A user the keyring does not know keeps the login without a password.
    EXPECT_EQ(withKeyringPassword(Login{"nobody", "", ""}, keyring).login, (Login{"nobody", "", ""}));
}

TEST(BrokerSettings, BackOffDoublesUpToHalfAMinute) {
    std::vector<long> delays;
    auto d = kFirstDelay;
    for (int i = 0; i < 8; ++i) {
        delays.push_back(static_cast<long>(d.count()));
        d = nextDelay(d);
    }
    EXPECT_EQ(delays, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

}  // namespace
}  // namespace kestrovane::mqtt
