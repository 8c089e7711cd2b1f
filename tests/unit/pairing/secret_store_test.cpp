/*
 * Runs one set of typed tests against both secret store backends, then tests that are specific to
 * the file store and to the keyring probe. The fixture builds a new backend for each test, hands
 * out account names under a random prefix and removes them again in TearDown, so a shared keyring
 * is left as it was found. The file store tests plant files on disk before constructing a store,
 * and often open a second store on the same path to prove that a result was written and not just
 * held in memory. The last test changes process-wide environment variables and puts them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/rand.h>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "pairing/file_secret_store.h"
#include "pairing/libsecret_store.h"
#include "secret_store_backends.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using test::TempDir;

// ---- the contract every SecretStore keeps, run against each backend

template <typename Backend>
class SecretStoreContract : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = std::make_unique<Backend>();
        // A skip returns from SetUp before the prefix is set and the test body does not run, but
        // TearDown still does.
        if (auto reason = backend_->unavailable()) GTEST_SKIP() << *reason;
        prefix_ = uniqueAccountPrefix();
    }
    void TearDown() override {
        // Checked again because TearDown also follows a skipped SetUp, where the store must not be
        // touched.
        if (backend_ && !backend_->unavailable()) {
            // The list can hold names already removed, never stored or entered twice; this relies
            // on remove() accepting unknown accounts.
            for (const auto& a : used_) backend_->store().remove(a);
        }
    }
    SecretStore& store() { return backend_->store(); }
    // Accounts are unique per run, so a real keyring that outlives the test is never confused
    // by leftovers.
    std::string account(const std::string& name) {
        // Recorded before the caller stores anything, so a test that stops halfway is still
        // cleaned up. The list has no lock: call this from the test's main thread only.
        used_.push_back(prefix_ + name);
        return used_.back();
    }

private:
    std::unique_ptr<Backend> backend_;
    std::string prefix_;
    std::vector<std::string> used_;
};

using Backends = ::testing::Types<FileBackend, LibsecretBackend>;
TYPED_TEST_SUITE(SecretStoreContract, Backends, BackendName);

TYPED_TEST(SecretStoreContract, StoresReadsAndReplaces) {
    const std::string a = this->account("phone-a");
    const std::string b = this->account("phone-b");
    EXPECT_EQ(this->store().get(a), std::nullopt);

    const Bytes k1(32, 0x11);
    const Bytes k2(32, 0x22);
    ASSERT_TRUE(this->store().add(a, k1));
    ASSERT_TRUE(this->store().add(b, k2));
    EXPECT_EQ(this->store().get(a), k1);
    EXPECT_EQ(this->store().get(b), k2);

    // Shorter than the 32 bytes it replaces, so leftovers of the old value would show, as would a
    // cut at the first zero byte.
    const Bytes k3 = {0x00, 0xFF, 0x00, 0x7F};  // binary, with zero bytes
    ASSERT_TRUE(this->store().add(a, k3));
    EXPECT_EQ(this->store().get(a), k3);
    EXPECT_EQ(this->store().get(b), k2);
}

TYPED_TEST(SecretStoreContract, RemoveLeavesNothingAndIsTrueForUnknownAccounts) {
    const std::string a = this->account("phone-a");
    const std::string b = this->account("phone-b");
    ASSERT_TRUE(this->store().add(a, Bytes(32, 0x33)));
    ASSERT_TRUE(this->store().add(b, Bytes(32, 0x44)));
    EXPECT_TRUE(this->store().remove(a));
    EXPECT_EQ(this->store().get(a), std::nullopt);
    EXPECT_EQ(this->store().get(b), Bytes(32, 0x44));
    EXPECT_TRUE(this->store().remove(a));
    EXPECT_TRUE(this->store().remove(this->account("never-stored")));
}

// Start-up compares this listing with the paired phones, so it must hold every stored account
// exactly once and nothing removed.
TYPED_TEST(SecretStoreContract, AccountsListsWhatIsStored) {
    const std::string a = this->account("listed-a");
    const std::string b = this->account("listed-b");
    ASSERT_TRUE(this->store().add(a, Bytes(32, 1)));
    ASSERT_TRUE(this->store().add(b, Bytes(32, 2)));
    ASSERT_TRUE(this->store().add(b, Bytes(32, 3)));  // replaced, still one account
    ASSERT_TRUE(this->store().remove(a));
    // An empty optional is distinct from an empty list, so it is ruled out before the list is
    // read. Only this test's two names are counted, because a real keyring may list other accounts
    // too.
    const auto listed = this->store().accounts();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(std::count(listed->begin(), listed->end(), b), 1);
    EXPECT_EQ(std::count(listed->begin(), listed->end(), a), 0);
}

TYPED_TEST(SecretStoreContract, AccountsAreOpaqueText) {
    // Ids come from the phone: nothing in them may reach a path, a query or another account.
    const std::vector<std::string> names = {"../../etc/passwd", "a/b", "with space", "日本語の電話", "*", "a|b", ""};
    // Everything is stored before anything is read: if two names fell together, the later value
    // would overwrite the earlier one. With "a/b" holding 1s and "a|b" holding 5s, a mix-up shows
    // in the bytes. The empty name gives an account that is the bare prefix.
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(this->store().add(this->account(names[i]), Bytes(8, static_cast<std::uint8_t>(i)))) << names[i];
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(this->store().get(this->account(names[i])), Bytes(8, static_cast<std::uint8_t>(i))) << names[i];
    }
    // "a" was never stored, though "a/b" and "a|b" begin with it and "*" could match it as a
    // pattern.
    EXPECT_EQ(this->store().get(this->account("a")), std::nullopt);
}

TYPED_TEST(SecretStoreContract, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kEach = 5;
    std::vector<std::string> accounts;
    // Names are made before the threads start, since account() appends to a shared list. They lie
    // in thread order: thread 2, item 3 is at 2 * 5 + 3 = 13, named "2-3".
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) accounts.push_back(this->account(std::to_string(t) + "-" + std::to_string(i)));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The result is not checked here; a failed add shows up as a missing value in the
                // reads after the join.
                this->store().add(accounts[static_cast<std::size_t>(t * kEach + i)],
                                  Bytes(4, static_cast<std::uint8_t>(t)));
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(this->store().get(accounts[static_cast<std::size_t>(t * kEach + i)]),
                      Bytes(4, static_cast<std::uint8_t>(t)));
        }
    }
}

TYPED_TEST(SecretStoreContract, DescribesItselfWithoutSecrets) {
    ASSERT_TRUE(this->store().add(this->account("x"), toBytes("SECRETSECRET")));
    const std::string d = this->store().describe();
    EXPECT_FALSE(d.empty());
    EXPECT_EQ(d.find("SECRETSECRET"), std::string::npos);
}

// ---- the file store

std::string readFile(const std::filesystem::path& p) {
    // An empty file makes the stream insertion below set a fail bit, but str() still returns "",
    // which the empty-content case further down depends on.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100600
    // becomes 0600.
    return st.st_mode & 07777;
}

TEST(FileSecretStore, KeepsSecretsAcrossInstancesInAPrivateFile) {
    TempDir dir;
    const auto file = dir / "data" / "secrets.json";
    {
        FileSecretStore store(file);
        ASSERT_TRUE(store.add("../escape", Bytes(32, 0xAB)));
        EXPECT_EQ(store.describe(), "file " + file.string());
    }
    EXPECT_EQ(modeOf(file), 0600U);
    EXPECT_EQ(modeOf(file.parent_path()), 0700U);
    // The account is a key in the file, never a path.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
    // Where "../escape" would land if it were joined to the data folder.
    EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
    // Stored as base64, not raw.
    const std::string text = readFile(file);
    EXPECT_NE(text.find(base64Encode(Bytes(32, 0xAB))), std::string::npos);

    // A temporary file of a writer killed before its rename holds keys too; it goes at load.
    const auto stale = file.parent_path() / ".secrets.json.Q7x9Za";
    std::ofstream(stale) << "{}";
    FileSecretStore again(file);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(again.get("../escape"), Bytes(32, 0xAB));
    EXPECT_TRUE(again.remove("../escape"));
    // A new instance reads the disk, so this shows that the removal was written as well.
    EXPECT_EQ(FileSecretStore(file).get("../escape"), std::nullopt);
}

TEST(FileSecretStore, UnreadableFileIsKeptAsideAndTheStoreStartsEmpty) {
    // Each text fails at a different point: syntax, base64, format number, value type, top-level
    // type, no content. 4294967297 is 2^32 + 1, which would pass for format 1 if it were narrowed
    // to 32 bits.
    const char* contents[] = {
        "not json",
        R"({"format":1,"secrets":{"a":"not base64!"}})",
        R"({"format":2,"secrets":{}})",
        R"({"format":4294967297,"secrets":{}})",
        R"({"format":1,"secrets":{"a":7}})",
        R"([1,2])",
        "",
    };
    for (const char* text : contents) {
        TempDir dir;
        const auto file = dir / "secrets.json";
        { std::ofstream(file) << text; }
        testing::internal::CaptureStdout();
        FileSecretStore store(file);
        const std::string out = testing::internal::GetCapturedStdout();
        // Exactly one line of output per damaged file.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << text << ": " << out;
        EXPECT_EQ(store.get("a"), std::nullopt) << text;
        // The damaged file is still there under another name, untouched.
        std::vector<std::filesystem::path> aside;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            if (e.path().filename().string().starts_with("secrets.json.unreadable-")) aside.push_back(e.path());
        }
        ASSERT_EQ(aside.size(), 1U) << text;
        EXPECT_EQ(readFile(aside[0]), text);
        // Setting the file aside frees the path, so the same store can write there and a new one
        // can read it back.
        ASSERT_TRUE(store.add("b", Bytes{1}));
        EXPECT_EQ(FileSecretStore(file).get("b"), Bytes{1});
    }
}

// Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never ends, so a
// store that read either would hang here instead of failing.
TEST(FileSecretStore, FifoOrLinkAtThePathIsKeptAsideWithoutReadingIt) {
    for (const bool fifo : {true, false}) {
        TempDir dir;
        const auto file = dir / "secrets.json";
        if (fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink("/dev/zero", file);
        }
        testing::internal::CaptureStdout();
        FileSecretStore store(file);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(fifo ? "not a regular file" : "symbolic link"), std::string::npos) << out;
        EXPECT_EQ(store.get("a"), std::nullopt);
        ASSERT_TRUE(store.add("b", Bytes{1}));
        // symlink_status does not follow links, so a link left in place would fail this even if
        // its target were a regular file.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
        EXPECT_EQ(FileSecretStore(file).get("b"), Bytes{1});
    }
}

TEST(FileSecretStore, FailedWriteStoresNothing) {
    TempDir dir;
    // The file's folder is a regular file, so no write can succeed.
    { std::ofstream(dir / "blocker") << "x"; }
    FileSecretStore store(dir / "blocker" / "secrets.json");
    EXPECT_FALSE(store.add("a", Bytes{1, 2}));
    // A value that could not be written must not be served from memory either.
    EXPECT_EQ(store.get("a"), std::nullopt);
    EXPECT_TRUE(store.remove("a"));
}

TEST(FileSecretStore, FormatRoundTrips) {
    // Covers an empty secret, which must stay distinct from a missing one, a separator character
    // and non-ASCII text in names, and a single zero byte.
    const std::map<std::string, Bytes> secrets = {{"a", Bytes{}}, {"b|c", Bytes(32, 0x7F)}, {"日本", Bytes{0}}};
    EXPECT_EQ(FileSecretStore::parse(FileSecretStore::serialize(secrets)), secrets);
}

// ---- the libsecret store outside a keyring session

TEST(LibsecretStore, AvailableAnswersFalseAtOnceWithoutASessionBus) {
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied because the setenv and unsetenv calls below may invalidate the pointers from getenv;
    // afterwards those are only compared with null.
    const std::string keep = saved != nullptr ? saved : "";
    const char* savedRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string keepRuntime = savedRuntime != nullptr ? savedRuntime : "";
    // With no address set, D-Bus clients can fall back to a socket named "bus" in XDG_RUNTIME_DIR,
    // so that variable has to lead to an empty folder too.
    TempDir empty;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);
    // EXPECT rather than ASSERT, so that a failure still reaches the restoring code below.
    EXPECT_FALSE(LibsecretStore::available());
    // A bus address that leads nowhere is no Secret Service either.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (empty / "no-bus").string()).c_str(), 1);
    EXPECT_FALSE(LibsecretStore::available());
    // A variable that was unset is unset again, not left empty, so later tests in this process see
    // the same environment.
    if (saved != nullptr) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (savedRuntime != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", keepRuntime.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
}  // namespace kestrovane
