#include "pairing/pair_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "pairing/pair_crypto.h"
#include "secret_store_backends.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using test::ManualQueue;
using test::TempDir;

constexpr double kEpoch2001 = 978'307'200.0;

std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// ---- behaviour against each real secret backend

template <typename Backend>
class PairStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = std::make_unique<Backend>();
        if (auto reason = backend_->unavailable()) GTEST_SKIP() << *reason;
        prefix_ = uniqueAccountPrefix();
        defaults_ = std::make_unique<Defaults>(defaultsFile());
    }
    void TearDown() override {
        if (backend_ && !backend_->unavailable()) {
            for (const auto& id : used_) backend_->store().remove(id);
        }
    }

    std::filesystem::path defaultsFile() const { return dir_ / "config" / "defaults.json"; }
    SecretStore& secrets() { return backend_->store(); }
    Defaults& defaults() { return *defaults_; }
    // Opens the defaults file again, as the next launch would.
    void relaunchDefaults() {
        defaults_.reset();
        defaults_ = std::make_unique<Defaults>(defaultsFile());
    }
    std::unique_ptr<PairStore> makeStore() { return std::make_unique<PairStore>(*defaults_, secrets(), main_); }
    std::string id(const std::string& name) {
        used_.push_back(prefix_ + name);
        return used_.back();
    }

    ManualQueue main_;

private:
    TempDir dir_;
    std::unique_ptr<Backend> backend_;
    std::unique_ptr<Defaults> defaults_;
    std::string prefix_;
    std::vector<std::string> used_;
};

using Backends = ::testing::Types<FileBackend, LibsecretBackend>;
TYPED_TEST_SUITE(PairStoreTest, Backends, BackendName);

TYPED_TEST(PairStoreTest, MacIdIsMadeOnceAndKeptAcrossLaunches) {
    const std::string first = this->makeStore()->macId();
    EXPECT_TRUE(
        std::regex_match(first, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << first;
    EXPECT_EQ(this->defaults().string("macId"), first);
    this->relaunchDefaults();
    EXPECT_EQ(this->makeStore()->macId(), first);
}

TYPED_TEST(PairStoreTest, StoredMacIdIsUsedAsItIs) {
    this->defaults().setString("macId", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(this->makeStore()->macId(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TYPED_TEST(PairStoreTest, AddStoresTheKeyAtOnceAndListsThePhoneOnMain) {
    auto store = this->makeStore();
    int changes = 0;
    store->setObserver([&] {
        EXPECT_TRUE(this->main_.isCurrent());
        ++changes;
    });
    const PairedDevice phone{this->id("phone"), "Aiko の iPhone", 1'700'000'000.25};
    EXPECT_EQ(store->keyFor(phone.id), std::nullopt);
    ASSERT_TRUE(store->add(phone, Bytes(32, 0xA1)));
    // The server authenticates with the key before the list update has run on main.
    EXPECT_EQ(store->keyFor(phone.id), Bytes(32, 0xA1));
    EXPECT_TRUE(store->devices().empty());
    EXPECT_EQ(changes, 0);

    this->main_.drain();
    EXPECT_EQ(store->devices(), std::vector<PairedDevice>{phone});
    EXPECT_EQ(changes, 1);

    this->relaunchDefaults();
    EXPECT_EQ(this->makeStore()->devices(), std::vector<PairedDevice>{phone});
}

TYPED_TEST(PairStoreTest, PairingAgainLeavesOneEntryAtTheEndAndOnlyTheNewKey) {
    auto store = this->makeStore();
    const PairedDevice a{this->id("a"), "first name", 1'700'000'000.0};
    const PairedDevice b{this->id("b"), "b", 1'700'000'100.0};
    const PairedDevice a2{a.id, "second name", 1'700'000'200.5};
    ASSERT_TRUE(store->add(a, Bytes(32, 1)));
    ASSERT_TRUE(store->add(b, Bytes(32, 2)));
    this->main_.drain();
    ASSERT_TRUE(store->add(a2, Bytes(32, 3)));
    this->main_.drain();
    EXPECT_EQ(store->devices(), (std::vector<PairedDevice>{b, a2}));
    EXPECT_EQ(store->keyFor(a.id), Bytes(32, 3));
    EXPECT_EQ(this->secrets().get(a.id), Bytes(32, 3));
}

// A rolled key's longer stored form goes through each backend as bytes and reads back whole at
// the next start.
TYPED_TEST(PairStoreTest, ARolledKeyIsReadBackWholeAtTheNextStart) {
    const PairedDevice page{this->id("page"), "page", 1'700'000'000.0};
    const Bytes paired(32, 7);
    Bytes next;
    {
        auto store = this->makeStore();
        ASSERT_TRUE(store->add(page, paired));
        this->main_.drain();
        ManualQueue server;
        std::optional<Bytes> seed;
        store->rollKey(page.id, KeySlot::Current, server, [&](std::optional<Bytes> s) { seed = std::move(s); });
        server.drain();
        ASSERT_TRUE(seed);
        next = PairCrypto::nextKey(paired, *seed);
        ASSERT_EQ(store->useKey(page.id, KeySlot::Current), PairStore::KeyUse::Accepted);
    }
    this->relaunchDefaults();
    auto again = this->makeStore();
    again->loadKeys();
    this->main_.drain();
    EXPECT_EQ(again->lookupKey(page.id).key, next);
    EXPECT_EQ(again->lookupKey(page.id).previous, paired);
    EXPECT_EQ(again->useKey(page.id, KeySlot::Previous), PairStore::KeyUse::UsedElsewhere) << "confirmed was kept";
}

TYPED_TEST(PairStoreTest, RemoveDeletesKeyAndEntry) {
    auto store = this->makeStore();
    const PairedDevice a{this->id("a"), "a", 1'700'000'000.0};
    const PairedDevice b{this->id("b"), "b", 1'700'000'001.0};
    store->add(a, Bytes(32, 1));
    store->add(b, Bytes(32, 2));
    this->main_.drain();
    int changes = 0;
    store->setObserver([&] { ++changes; });

    store->remove(a.id);
    EXPECT_EQ(store->keyFor(a.id), std::nullopt);
    EXPECT_EQ(store->keyFor(b.id), Bytes(32, 2));
    EXPECT_EQ(store->devices(), std::vector<PairedDevice>{b});
    EXPECT_EQ(changes, 1);
    this->relaunchDefaults();
    EXPECT_EQ(this->makeStore()->devices(), std::vector<PairedDevice>{b});
}

TYPED_TEST(PairStoreTest, RemovingAnUnlistedIdStillDeletesItsKey) {
    auto store = this->makeStore();
    const PairedDevice a{this->id("a"), "a", 1'700'000'000.0};
    store->add(a, Bytes(32, 1));
    this->main_.drain();
    // A key whose entry was lost (for example with an unreadable list) can still be removed.
    const std::string ghost = this->id("ghost");
    ASSERT_TRUE(this->secrets().add(ghost, Bytes(32, 9)));
    store->remove(ghost);
    EXPECT_EQ(store->keyFor(ghost), std::nullopt);
    EXPECT_EQ(store->devices(), std::vector<PairedDevice>{a});
}

TYPED_TEST(PairStoreTest, UnreadableListStartsEmptyAndIsKeptUntilTheNextSave) {
    const char* stored[] = {
        R"([{"id":"x","name":"n"}])",                                     // no pairedAt
        R"([{"id":"x","name":"n","pairedAt":"0"}])",                      // pairedAt as text
        R"([{"id":7,"name":"n","pairedAt":0}])",                          // id as number
        R"([{"id":"x","pairedAt":0}])",                                   // no name
        R"([{"id":"x","name":"n","pairedAt":0},{"id":"y","name":"m"}])",  // one complete, one not
        R"({"id":"x","name":"n","pairedAt":0})",                          // object, not array
        R"([1])",
        "not json",
        "",
    };
    for (const char* bytes : stored) {
        SCOPED_TRACE(bytes);
        this->defaults().setData("pairedDevices", toBytes(bytes));
        auto store = this->makeStore();
        EXPECT_TRUE(store->devices().empty());
        EXPECT_EQ(text(*this->defaults().data("pairedDevices")), bytes);

        const PairedDevice p{this->id("p"), "p", 1'700'000'000.0};
        store->add(p, Bytes(32, 1));
        this->main_.drain();
        EXPECT_EQ(PairStore::decodeDevices(text(*this->defaults().data("pairedDevices"))),
                  std::vector<PairedDevice>{p});
    }
}

// The settings folder is gone (the user deleted it) while the keyring is not: without a list this
// program saved, no stored key can be told to be a leftover, so every key stays and keeps working.
TYPED_TEST(PairStoreTest, KeysSurviveStartsWithoutAList) {
    const PairedDevice a{this->id("a"), "a", 1'700'000'000.0};
    {
        auto store = this->makeStore();
        ASSERT_TRUE(store->add(a, Bytes(32, 1)));
        this->main_.drain();
    }
    std::filesystem::remove_all(this->defaultsFile().parent_path());

    // The first start afterwards finds no settings file; the second finds one that holds the new
    // computer identifier but still no list.
    for (const char* start : {"no settings file", "settings without a list"}) {
        SCOPED_TRACE(start);
        this->relaunchDefaults();
        ASSERT_FALSE(this->defaults().contains("pairedDevices"));
        auto store = this->makeStore();
        store->loadKeys();
        EXPECT_EQ(this->secrets().get(a.id), Bytes(32, 1));
        EXPECT_EQ(store->keyFor(a.id), Bytes(32, 1));
        this->main_.drain();
        EXPECT_TRUE(store->devices().empty());
    }
}

// ---- the stored form

TEST(PairedDevicesJson, TimesCountFrom2001) {
    const auto one = PairStore::decodeDevices(R"([{"id":"x","name":"n","pairedAt":0}])");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, (std::vector<PairedDevice>{{"x", "n", kEpoch2001}}));

    const auto fraction = PairStore::decodeDevices(
        R"([{"pairedAt":-0.5,"name":"","id":"","extra":true},{"id":"b","name":"c","pairedAt":1e3}])");
    ASSERT_TRUE(fraction.has_value());
    EXPECT_EQ(*fraction, (std::vector<PairedDevice>{{"", "", kEpoch2001 - 0.5}, {"b", "c", kEpoch2001 + 1000}}));

    EXPECT_EQ(PairStore::decodeDevices("[]"), std::vector<PairedDevice>{});

    const auto doc = nlohmann::json::parse(PairStore::encodeDevices({{"A", "名前", kEpoch2001 + 12.75}}));
    EXPECT_EQ(doc, nlohmann::json::parse(R"([{"id":"A","name":"名前","pairedAt":12.75}])"));
}

TEST(PairedDevicesJson, RoundTripsTimesExactly) {
    const std::vector<PairedDevice> devices = {
        {"1", "a", 1'700'000'000.123456}, {"2", "b", 0.0}, {"3", "c", 4'102'444'800.987654}};
    EXPECT_EQ(PairStore::decodeDevices(PairStore::encodeDevices(devices)), devices);
}

// ---- behaviour when the secret store fails

// An in-memory store whose writes and deletes can be made to fail.
class FlakySecretStore final : public SecretStore {
public:
    bool failAdd = false;
    bool failRemove = false;
    bool canList = true;
    std::map<std::string, Bytes> items;
    std::vector<std::string> reads;  // every get, in order
    // When set, get waits for it: a keyring that has not answered yet.
    std::shared_future<void> answerGets;
    std::promise<void> getStarted;
    bool getStartedSignalled = false;

    bool add(const std::string& account, const Bytes& secret) override {
        if (failAdd) return false;
        items[account] = secret;
        return true;
    }
    std::optional<Bytes> get(const std::string& account) override {
        reads.push_back(account);
        if (answerGets.valid()) {
            if (!getStartedSignalled) {
                getStartedSignalled = true;
                getStarted.set_value();
            }
            answerGets.wait();
        }
        const auto it = items.find(account);
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    bool remove(const std::string& account) override {
        if (failRemove) return items.find(account) == items.end();
        items.erase(account);
        return true;
    }
    std::optional<std::vector<std::string>> accounts() override {
        if (!canList) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& [account, secret] : items) out.push_back(account);
        return out;
    }
    std::string describe() const override { return "flaky"; }
};

class PairStoreFailures : public ::testing::Test {
protected:
    TempDir dir_;
    Defaults defaults_{dir_ / "defaults.json"};
    FlakySecretStore secrets_;
    ManualQueue main_;
    PairStore store_{defaults_, secrets_, main_};
};

TEST_F(PairStoreFailures, APhoneWhoseKeyWasNotStoredIsNotListed) {
    secrets_.failAdd = true;
    int changes = 0;
    store_.setObserver([&] { ++changes; });
    EXPECT_FALSE(store_.add({"new", "n", 1'700'000'000.0}, Bytes(32, 1)));
    main_.drain();
    EXPECT_TRUE(store_.devices().empty());
    EXPECT_EQ(store_.keyFor("new"), std::nullopt);
    EXPECT_EQ(changes, 0);
}

TEST_F(PairStoreFailures, FailedRepairingDropsTheEntryWhoseOldKeyIsGone) {
    const PairedDevice old{"p", "old", 1'700'000'000.0};
    ASSERT_TRUE(store_.add(old, Bytes(32, 1)));
    main_.drain();
    secrets_.failAdd = true;
    EXPECT_FALSE(store_.add({"p", "new", 1'700'000'100.0}, Bytes(32, 2)));
    main_.drain();
    // The old key was deleted before the new one failed: the phone can no longer sign anything.
    EXPECT_EQ(store_.keyFor("p"), std::nullopt);
    EXPECT_TRUE(store_.devices().empty());
    EXPECT_EQ(PairStore::decodeDevices(text(*defaults_.data("pairedDevices"))), std::vector<PairedDevice>{});
}

TEST_F(PairStoreFailures, FailedRepairingKeepsTheEntryWhileTheOldKeyRemains) {
    const PairedDevice old{"p", "old", 1'700'000'000.0};
    ASSERT_TRUE(store_.add(old, Bytes(32, 1)));
    main_.drain();
    secrets_.failAdd = true;
    secrets_.failRemove = true;
    EXPECT_FALSE(store_.add({"p", "new", 1'700'000'100.0}, Bytes(32, 2)));
    main_.drain();
    EXPECT_EQ(store_.keyFor("p"), Bytes(32, 1));
    EXPECT_EQ(store_.devices(), std::vector<PairedDevice>{old});
}

TEST_F(PairStoreFailures, APhoneWhoseKeyCannotBeDeletedIsRemovedAndItsKeyOpensNothing) {
    const PairedDevice p{"p", "p", 1'700'000'000.0};
    ASSERT_TRUE(store_.add(p, Bytes(32, 1)));
    main_.drain();
    secrets_.failRemove = true;
    store_.remove("p");
    EXPECT_EQ(store_.keyFor("p"), std::nullopt);
    EXPECT_TRUE(store_.devices().empty()) << "removed as the user asked";
    EXPECT_EQ(secrets_.items.count("p"), 1u);
    // Later starts: the key no listed phone owns is not accepted, and goes once the keyring lets it.
    for (const bool keyringDeletes : {false, true}) {
        secrets_.failRemove = !keyringDeletes;
        Defaults again(dir_ / "defaults.json");
        PairStore next(again, secrets_, main_);
        next.loadKeys();
        main_.drain();
        EXPECT_EQ(next.keyFor("p"), std::nullopt) << keyringDeletes;
        EXPECT_TRUE(next.devices().empty()) << keyringDeletes;
        EXPECT_EQ(secrets_.items.count("p"), keyringDeletes ? 0u : 1u);
    }
}

// With a write queue the keyring is touched only there: neither the caller of remove() (main) nor
// of addLater() (the server) waits for it, and nothing is reported as done before the keyring has
// done it.
TEST_F(PairStoreFailures, KeyringWritesAndDeletesRunOnTheWriteQueueAndReportWhenDone) {
    ManualQueue writes;
    ManualQueue server;
    store_.setWriteQueue(&writes);
    int changes = 0;
    store_.setObserver([&] { ++changes; });

    std::vector<bool> results;
    store_.addLater({"p", "p", 1'700'000'000.0}, Bytes(32, 1), server, [&](bool stored) { results.push_back(stored); });
    EXPECT_TRUE(secrets_.items.empty()) << "nothing written on the calling thread";
    EXPECT_EQ(store_.keyFor("p"), std::nullopt);
    EXPECT_EQ(writes.drain(), 1);
    EXPECT_TRUE(results.empty()) << "the answer goes to the reply queue";
    server.drain();
    EXPECT_EQ(results, std::vector<bool>{true});
    main_.drain();
    EXPECT_EQ(store_.keyFor("p"), Bytes(32, 1));
    ASSERT_EQ(store_.devices().size(), 1u);

    // Removed: forgotten and off the list at once, announced, before the keyring has been asked.
    const int before = changes;
    store_.remove("p");
    EXPECT_EQ(store_.keyFor("p"), std::nullopt);
    EXPECT_TRUE(store_.devices().empty());
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(PairStore::decodeDevices(text(*defaults_.data("pairedDevices"))), std::vector<PairedDevice>{});
    EXPECT_EQ(secrets_.items.count("p"), 1u) << "nothing deleted on the calling thread";
    writes.drain();
    EXPECT_EQ(secrets_.items.count("p"), 0u);

    // A key the keyring does not take is reported as not stored.
    secrets_.failAdd = true;
    store_.addLater({"q", "q", 1'700'000'000.0}, Bytes(32, 2), server, [&](bool stored) { results.push_back(stored); });
    writes.drain();
    server.drain();
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

// ---- a phone that moves to a new key on each connection

// The next key is stored before its seed is handed out, the confirmation follows, and a restart
// brings back exactly what was stored: the key pairs, which key is current, whether it was used.
TEST_F(PairStoreFailures, RolledKeysAreStoredBeforeTheSeedGoesOutAndSurviveARestart) {
    ManualQueue writes;
    ManualQueue server;
    store_.setWriteQueue(&writes);
    const Bytes paired(32, 1);
    store_.addLater({"p", "p", 1'700'000'000.0}, paired, server, [](bool) {});
    writes.drain();
    main_.drain();

    std::vector<std::optional<Bytes>> seeds;
    store_.rollKey("p", KeySlot::Current, server, [&](std::optional<Bytes> seed) { seeds.push_back(seed); });
    EXPECT_EQ(secrets_.items["p"], paired) << "nothing written on the server's queue";
    server.drain();
    EXPECT_TRUE(seeds.empty()) << "no seed before the key it leads to is stored";
    writes.drain();
    server.drain();
    ASSERT_EQ(seeds.size(), 1u);
    ASSERT_TRUE(seeds[0]);
    const Bytes next = PairCrypto::nextKey(paired, *seeds[0]);
    EXPECT_EQ(secrets_.items["p"].size(), 98u);
    EXPECT_EQ(store_.lookupKey("p").key, next);
    EXPECT_EQ(store_.lookupKey("p").previous, paired);

    // Until the new key is used, the old one is accepted; using the new key is stored too.
    EXPECT_EQ(store_.useKey("p", KeySlot::Previous), PairStore::KeyUse::Accepted);
    EXPECT_EQ(writes.drain(), 0) << "nothing changed";
    EXPECT_EQ(store_.useKey("p", KeySlot::Current), PairStore::KeyUse::Accepted);
    EXPECT_EQ(writes.drain(), 1);

    // The next start reads the same state: the new key opens, the old one now means a copy.
    Defaults again(dir_ / "defaults.json");
    PairStore restarted(again, secrets_, main_);
    restarted.loadKeys();
    main_.drain();
    EXPECT_EQ(restarted.lookupKey("p").key, next);
    EXPECT_EQ(restarted.lookupKey("p").previous, paired);
    EXPECT_EQ(restarted.useKey("p", KeySlot::Current), PairStore::KeyUse::Accepted);
    EXPECT_EQ(restarted.useKey("p", KeySlot::Previous), PairStore::KeyUse::UsedElsewhere);
}

// Two holders of one pairing: nothing either sends is accepted from that moment, the list keeps
// the phone with the reason, the observer hears of it once, the stored key goes, and pairing again
// clears it all.
TEST_F(PairStoreFailures, TwoHoldersEndThePairingForBothAndTheListSaysWhy) {
    ManualQueue writes;
    ManualQueue server;
    store_.setWriteQueue(&writes);
    int changes = 0;
    std::vector<PairedDevice> told;
    store_.setObserver([&] { ++changes; });
    store_.setUsedElsewhereObserver([&](const PairedDevice& d) { told.push_back(d); });
    store_.addLater({"p", "Pixel", 1'700'000'000.0}, Bytes(32, 1), server, [](bool) {});
    store_.addLater({"q", "other", 1'700'000'000.0}, Bytes(32, 9), server, [](bool) {});
    writes.drain();
    main_.drain();
    store_.rollKey("p", KeySlot::Current, server, [](std::optional<Bytes>) {});
    writes.drain();
    ASSERT_EQ(store_.useKey("p", KeySlot::Current), PairStore::KeyUse::Accepted);
    writes.drain();
    const int before = changes;

    EXPECT_EQ(store_.useKey("p", KeySlot::Previous), PairStore::KeyUse::UsedElsewhere);
    EXPECT_EQ(store_.lookupKey("p").key, std::nullopt) << "refused at once, before any other queue ran";
    EXPECT_EQ(store_.useKey("p", KeySlot::Current), PairStore::KeyUse::Unknown);
    main_.drain();
    ASSERT_EQ(store_.devices().size(), 2u);
    EXPECT_TRUE(store_.devices()[0].usedElsewhere);
    EXPECT_FALSE(store_.devices()[1].usedElsewhere) << "another phone is left alone";
    EXPECT_EQ(store_.keyFor("q"), Bytes(32, 9));
    EXPECT_EQ(changes, before + 1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].name, "Pixel");
    EXPECT_EQ(secrets_.items.count("p"), 1u) << "the keyring is touched only on its queue";
    writes.drain();
    EXPECT_EQ(secrets_.items.count("p"), 0u);

    // A restart shows it as a phone that must pair again.
    {
        Defaults again(dir_ / "defaults.json");
        PairStore restarted(again, secrets_, main_);
        restarted.loadKeys();
        main_.drain();
        ASSERT_EQ(restarted.devices().size(), 2u);
        EXPECT_TRUE(restarted.devices()[0].keyMissing);
    }

    // Pairing again replaces the entry and its reason.
    store_.addLater({"p", "Pixel", 1'700'000'100.0}, Bytes(32, 2), server, [](bool) {});
    writes.drain();
    main_.drain();
    EXPECT_EQ(store_.keyFor("p"), Bytes(32, 2));
    EXPECT_FALSE(store_.devices().back().usedElsewhere);
    EXPECT_EQ(secrets_.items["p"], Bytes(32, 2)) << "stored in the form of a key that never rolled";
}

// A phone that never asks to roll (every native app) costs no keyring write per request and keeps
// its key in the form it always had.
TEST_F(PairStoreFailures, APhoneThatNeverRollsIsNeverWrittenAgain) {
    ManualQueue writes;
    ManualQueue server;
    store_.setWriteQueue(&writes);
    store_.addLater({"n", "native", 1'700'000'000.0}, Bytes(32, 5), server, [](bool) {});
    writes.drain();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(store_.useKey("n", KeySlot::Current), PairStore::KeyUse::Accepted);
    EXPECT_EQ(writes.drain(), 0);
    EXPECT_EQ(secrets_.items["n"], Bytes(32, 5));
    EXPECT_FALSE(store_.lookupKey("n").previous);
}

// A keyring that refuses the next key: no seed goes out, and the phone's key (now our previous
// one) keeps working; a roll from it later gives the seed that was not handed out.
TEST_F(PairStoreFailures, ARollTheKeyringRefusesHandsOutNoSeedAndTheOldKeyStillWorks) {
    const Bytes paired(32, 1);
    ASSERT_TRUE(store_.add({"p", "p", 1'700'000'000.0}, paired));
    ManualQueue server;
    secrets_.failAdd = true;
    std::vector<std::optional<Bytes>> seeds;
    store_.rollKey("p", KeySlot::Current, server, [&](std::optional<Bytes> seed) { seeds.push_back(seed); });
    server.drain();
    ASSERT_EQ(seeds.size(), 1u);
    EXPECT_FALSE(seeds[0]);
    EXPECT_EQ(store_.useKey("p", KeySlot::Previous), PairStore::KeyUse::Accepted);
    EXPECT_EQ(secrets_.items["p"], paired);

    secrets_.failAdd = false;
    store_.rollKey("p", KeySlot::Previous, server, [&](std::optional<Bytes> seed) { seeds.push_back(seed); });
    server.drain();
    ASSERT_EQ(seeds.size(), 2u);
    ASSERT_TRUE(seeds[1]);
    EXPECT_EQ(store_.lookupKey("p").key, PairCrypto::nextKey(paired, *seeds[1]));
    EXPECT_EQ(PhoneKey::decode(secrets_.items["p"])->current(), PairCrypto::nextKey(paired, *seeds[1]));
}

// ---- keys in memory, and the list and the keys agreeing at start

class PairStoreStartUp : public ::testing::Test {
protected:
    // The list a previous run left, and the keys it left in the secret store.
    void previousRun(const std::vector<PairedDevice>& listed, const std::map<std::string, Bytes>& keys) {
        defaults_.setData("pairedDevices", toBytes(PairStore::encodeDevices(listed)));
        secrets_.items = keys;
    }

    TempDir dir_;
    Defaults defaults_{dir_ / "defaults.json"};
    FlakySecretStore secrets_;
    ManualQueue main_;
};

TEST_F(PairStoreStartUp, KeysAreReadOnceAndUnpairedIdsNeverReachTheSecretStore) {
    previousRun({{"a", "a", 1.0}, {"b", "b", 2.0}}, {{"a", Bytes(32, 1)}, {"b", Bytes(32, 2)}});
    PairStore store(defaults_, secrets_, main_);
    EXPECT_TRUE(store.lookupKey("a").loading) << "listed, not read yet";
    EXPECT_FALSE(store.lookupKey("stranger").loading);
    store.loadKeys();
    EXPECT_EQ(secrets_.reads, (std::vector<std::string>{"a", "b"}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(store.keyFor("a"), Bytes(32, 1));
        EXPECT_EQ(store.keyFor("b"), Bytes(32, 2));
        const auto stranger = store.lookupKey("stranger");
        EXPECT_FALSE(stranger.key.has_value());
        EXPECT_FALSE(stranger.loading);
    }
    EXPECT_EQ(secrets_.reads.size(), 2U) << "lookups come from memory";
}

// A kill between storing a key and listing its phone left a key nobody can see or remove.
TEST_F(PairStoreStartUp, AKeyWithoutAListedPhoneIsDeleted) {
    previousRun({{"a", "a", 1.0}}, {{"a", Bytes(32, 1)}, {"cut-off", Bytes(32, 9)}});
    PairStore store(defaults_, secrets_, main_);
    store.loadKeys();
    EXPECT_FALSE(secrets_.items.contains("cut-off"));
    EXPECT_EQ(store.keyFor("cut-off"), std::nullopt);
    EXPECT_EQ(store.keyFor("a"), Bytes(32, 1));
}

TEST_F(PairStoreStartUp, AListedPhoneWithoutAKeyIsShownAsHavingToPairAgain) {
    previousRun({{"a", "a", 1.0}, {"gone", "g", 2.0}}, {{"a", Bytes(32, 1)}});
    PairStore store(defaults_, secrets_, main_);
    int changes = 0;
    store.setObserver([&] { ++changes; });
    store.loadKeys();
    const auto gone = store.lookupKey("gone");
    EXPECT_FALSE(gone.key.has_value());
    EXPECT_FALSE(gone.loading) << "it is told to pair again, not to wait";
    main_.drain();
    EXPECT_EQ(changes, 1);
    const auto devices = store.devices();
    ASSERT_EQ(devices.size(), 2U);
    EXPECT_FALSE(devices[0].keyMissing);
    EXPECT_TRUE(devices[1].keyMissing);
    // Pairing again clears it.
    ASSERT_TRUE(store.add({"gone", "g", 3.0}, Bytes(32, 4)));
    main_.drain();
    EXPECT_FALSE(store.devices().back().keyMissing);
    EXPECT_EQ(store.keyFor("gone"), Bytes(32, 4));
}

TEST_F(PairStoreStartUp, WithoutATrustworthyListNoKeyIsDeletedAndEveryKeyStillWorks) {
    // Unreadable list, and a list that cannot be enumerated against.
    secrets_.items = {{"lost", Bytes(32, 5)}};
    defaults_.setData("pairedDevices", toBytes("not json"));
    {
        PairStore store(defaults_, secrets_, main_);
        store.loadKeys();
        EXPECT_TRUE(secrets_.items.contains("lost"));
        EXPECT_EQ(store.keyFor("lost"), Bytes(32, 5));
    }
    previousRun({}, {{"lost", Bytes(32, 5)}});
    secrets_.canList = false;
    PairStore store(defaults_, secrets_, main_);
    store.loadKeys();
    EXPECT_TRUE(secrets_.items.contains("lost"));
}

// A key is listed only by a saved list, so only a saved list can show that a key is a leftover: the
// first start after the list went missing keeps every key; once a pairing has saved a list again,
// the next start holds the keys to it.
TEST_F(PairStoreStartUp, OnlyASavedListMakesAnUnlistedKeyALeftover) {
    secrets_.items = {{"old", Bytes(32, 5)}};
    {
        PairStore store(defaults_, secrets_, main_);
        store.loadKeys();
        EXPECT_TRUE(secrets_.items.contains("old"));
        EXPECT_EQ(store.keyFor("old"), Bytes(32, 5));
        ASSERT_TRUE(store.add({"new", "n", 5.0}, Bytes(32, 7)));
        main_.drain();
    }
    ASSERT_TRUE(defaults_.contains("pairedDevices"));
    PairStore store(defaults_, secrets_, main_);
    store.loadKeys();
    EXPECT_FALSE(secrets_.items.contains("old"));
    EXPECT_EQ(store.keyFor("old"), std::nullopt);
    EXPECT_EQ(store.keyFor("new"), Bytes(32, 7));
}

TEST_F(PairStoreStartUp, APhonePairingWhileKeysAreLoadedKeepsItsKey) {
    previousRun({{"a", "a", 1.0}}, {{"a", Bytes(32, 1)}});
    PairStore store(defaults_, secrets_, main_);
    // Paired after start, before the loader looked: not a leftover.
    ASSERT_TRUE(store.add({"new", "n", 5.0}, Bytes(32, 7)));
    store.loadKeys();
    EXPECT_TRUE(secrets_.items.contains("new"));
    EXPECT_EQ(store.keyFor("new"), Bytes(32, 7));
}

// A locked or hung keyring must not hold up anyone: lookups answer at once, from memory.
TEST_F(PairStoreStartUp, LookupsAnswerWhileTheKeyringHasNotAnswered) {
    previousRun({{"a", "a", 1.0}}, {{"a", Bytes(32, 1)}});
    std::promise<void> release;
    secrets_.answerGets = release.get_future().share();
    auto started = secrets_.getStarted.get_future();
    PairStore store(defaults_, secrets_, main_);
    ASSERT_TRUE(store.add({"b", "b", 2.0}, Bytes(32, 2)));
    secrets_.reads.clear();
    std::thread loader([&] { store.loadKeys(); });
    started.wait();  // the loader is now inside the keyring call
    const auto waiting = store.lookupKey("a");
    EXPECT_FALSE(waiting.key.has_value());
    EXPECT_TRUE(waiting.loading);
    EXPECT_EQ(store.keyFor("b"), Bytes(32, 2)) << "other phones are served meanwhile";
    release.set_value();
    loader.join();
    EXPECT_EQ(store.keyFor("a"), Bytes(32, 1));
}

TEST_F(PairStoreStartUp, RemovingAPhoneWhileItsKeyIsLoadedKeepsItRemoved) {
    previousRun({{"a", "a", 1.0}}, {{"a", Bytes(32, 1)}});
    PairStore store(defaults_, secrets_, main_);
    store.remove("a");
    store.loadKeys();
    EXPECT_EQ(store.keyFor("a"), std::nullopt);
    EXPECT_FALSE(store.lookupKey("a").loading);
}

// ---- the shared instance

TEST(PairStoreShared, IsMadeOnceFromTheDependenciesGivenAtStartUp) {
    EXPECT_THROW(PairStore::shared(), std::logic_error);

    static TempDir dir;
    static Defaults defaults(dir / "defaults.json");
    static FlakySecretStore secrets;
    static ManualQueue main;
    PairStore::setSharedDependencies(defaults, secrets, main);

    PairStore* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = &PairStore::shared(); });
    for (auto& t : threads) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(seen[0]->macId(), defaults.string("macId"));
}

}  // namespace
}  // namespace kestrovane
