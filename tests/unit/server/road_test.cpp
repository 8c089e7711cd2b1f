// The request road without sockets, across the server, display and main queues: signed replies
// from real commands, keys still loading from the store, and the pairing handshake. Dispatch and
// authentication on their own are checked in request_handler_test.cpp.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "discovery/monitor_source.h"
#include "display/display_service.h"
#include "fakes/fake_volume.h"
#include "fakes/recording_power.h"
#include "host/host_controls.h"
#include "pairing/file_secret_store.h"
#include "pairing/pair_crypto.h"
#include "pairing/pair_store.h"
#include "platform/asio_queue.h"
#include "platform/defaults.h"
#include "protocol/error_texts.h"
#include "server/server.h"
#include "server/shown_text.h"
#include "sim/simulated_source.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using namespace std::chrono_literals;

using test::FakeVolume;
using test::RecordingPower;

// A secret store whose writes can be made to fail.
class FlakySecrets final : public SecretStore {
public:
    explicit FlakySecrets(std::filesystem::path file) : inner(std::move(file)) {}
    bool add(const std::string& a, const Bytes& s) override { return failAdds ? false : inner.add(a, s); }
    std::optional<Bytes> get(const std::string& a) override { return inner.get(a); }
    bool remove(const std::string& a) override { return inner.remove(a); }
    std::string describe() const override { return "flaky"; }
    FileSecretStore inner;
    bool failAdds = false;
};

constexpr double kNow = 1'700'000'000.0;

struct Road {
    // beforeStore sets up what a previous run left in the settings, before the store reads them.
    explicit Road(const std::function<void(Defaults&)>& beforeStore = {})
        : defaults(dir / "defaults.json"),
          prepared([&] {
              if (beforeStore) beforeStore(defaults);
              return true;
          }()),
          secrets(dir / "secrets.json"),
          main("main", AsioQueue::Mode::OwnThread),
          store(defaults, secrets, main),
          source(std::vector<SimMonitorConfig>{[] {
              SimMonitorConfig m;
              m.name = "DELL U2415";
              m.vendor = 0x10ac;
              m.product = 0xa0b8;
              m.serial = 0x31304153;
              m.capabilities = "(vcp(10 12 60(0F 11)))";
              m.values = {{0x10, {30, 100}}, {0x12, {50, 100}}, {0x60, {0x0F, 0x12}}};
              return m;
          }()}),
          displays([this] { return discoverDisplays(source, sleeper); }, defaults),
          controls(output, power, defaults),
          clock(kNow),
          server(
              {0, false, "127.0.0.1"}, main, nullptr, [this] { return store.macId(); },
              [] { return std::string("Study"); }) {
        server.setSendHook([this](const Envelope& e, const ConnectionPtr&) {
            std::lock_guard lock(mutex);
            sent.push_back(e);
            arrived.notify_all();
        });
        server.attach(Server::Context{store, displays, controls, clock, "1.0", {}, &clock});
        displays.refresh(false);
    }
    // Replies cross three queues: the server queue asks "ddc", whose completion posts back to the
    // server queue, which publishes to main. The last reply can arrive while "ddc" is still inside
    // that post and main still has list updates for the store queued, so each queue is drained in
    // that order before the members below go; main then stops, and what reaches it later is
    // dropped unrun.
    ~Road() {
        server.queue().sync([] {});
        displays.queue().sync([] {});
        server.queue().sync([] {});
        main.sync([this] { main.stop(); });
    }

    void deliver(const Envelope& e) {
        server.queue().sync([&] { server.handle(e, nullptr, session); });
    }
    // The next envelope sent, waiting (bounded) for replies that come back from other queues.
    Envelope next() {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, 10s, [&] { return !sent.empty(); })) throw std::runtime_error("no answer");
        Envelope e = sent.front();
        sent.pop_front();
        return e;
    }

    // Pairs a phone directly through the store, as an approved handshake would.
    void pairDevice() {
        key = Bytes(32, 0x5A);
        ASSERT_TRUE(store.add(PairedDevice{deviceId, "Phone", kNow}, *key));
    }

    Envelope request(const std::string& id, std::int64_t ts, const std::string& nonce,
                     const std::string& body = R"({"op":"state"})") {
        Envelope e("req");
        e.deviceId = deviceId;
        e.id = id;
        e.ts = ts;
        e.nonce = nonce;
        e.body = body;
        e.mac = PairCrypto::sign(*key, {deviceId, id, std::to_string(ts), nonce, body});
        return e;
    }

    test::TempDir dir;
    Defaults defaults;
    bool prepared;
    FlakySecrets secrets;
    AsioQueue main;
    PairStore store;
    SimulatedMonitorSource source;
    test::RecordingSleeper sleeper;
    DisplayService displays;
    FakeVolume output;
    RecordingPower power;
    HostControls controls;
    test::FakeClock clock;
    // Before the server: its send hook uses them on the server queue until the server is gone.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Envelope> sent;
    Server server;
    Server::SessionPtr session = std::make_shared<Server::Session>();
    std::string deviceId = "8C1F2A44-0B7E-4D55-9E0A-6F7C21D0B1E3";
    std::optional<Bytes> key;
};

TEST(Road, EveryReplyIsSignedOverTheBodyAsCarried) {
    Road r;
    r.pairDevice();
    const auto t = static_cast<std::int64_t>(kNow);
    const char* bodies[] = {R"({"op":"state"})", R"({"op":"set","display":"10ac-a0b8-31304153","code":16,"value":40})",
                            R"({"op":"set","display":"nope","code":16,"value":1})", R"({"op":"State"})"};
    int n = 0;
    for (const char* body : bodies) {
        const std::string id = "s" + std::to_string(n++);
        r.deliver(r.request(id, t, "sig-" + id, body));
        const Envelope res = r.next();
        ASSERT_EQ(res.type, "res") << body;
        EXPECT_TRUE(PairCrypto::verify(*r.key, {"res", id, *res.body}, res.mac)) << body;
        EXPECT_FALSE(PairCrypto::verify(*r.key, {"res", id + "x", *res.body}, res.mac));
        const auto reply = decodeReply(*res.body);
        ASSERT_TRUE(reply && reply->state) << *res.body;
        EXPECT_EQ(reply->state->macId, r.store.macId());
    }
}

// Keys come from memory. A listed phone whose key the keyring has not handed over yet is told to
// wait (and its hello says it is paired); a phone that is not listed is told to pair, without the
// keyring being asked.
TEST(Road, APhoneWhoseKeyIsStillLoadingIsToldToWait) {
    const std::string phone = "8C1F2A44-0B7E-4D55-9E0A-6F7C21D0B1E3";
    Road r([&](Defaults& d) {
        d.setData("pairedDevices", toBytes(PairStore::encodeDevices({{phone, "Phone", kNow}})));
    });
    r.key = Bytes(32, 0x5A);
    ASSERT_TRUE(r.secrets.inner.add(phone, *r.key));
    const auto t = static_cast<std::int64_t>(kNow);

    Envelope hello("hello");
    hello.deviceId = phone;
    r.deliver(hello);
    EXPECT_EQ(r.next().ok, true);
    r.deliver(r.request("early", t, "n-early"));
    Envelope wait = r.next();
    EXPECT_EQ(wait.type, "error");
    EXPECT_EQ(wait.id, "early");
    EXPECT_EQ(wait.message, ErrorText::kKeyLoading);

    r.store.loadKeys();
    r.deliver(r.request("late", t, "n-late"));
    EXPECT_EQ(r.next().type, "res");

    r.deviceId = "not-paired";
    r.deliver(r.request("stranger", t, "n-stranger"));
    EXPECT_EQ(r.next().message, ErrorText::kPairAgain);
    hello.deviceId = "not-paired";
    r.deliver(hello);
    EXPECT_EQ(r.next().ok, false);
}

TEST(Road, PairingWhoseKeyCannotBeStoredIsAnsweredAsARefusal) {
    for (const bool storeWorks : {true, false}) {
        Road r;
        r.secrets.failAdds = !storeWorks;
        auto phone = PairCrypto::PrivateKey::generate();
        Envelope req("pairRequest");
        req.deviceId = "phone-1";
        req.pub = base64Encode(phone.publicKey());
        r.deliver(req);
        const Envelope challenge = r.next();
        ASSERT_EQ(challenge.type, "pairChallenge");

        // The user approves on the main queue, where the pending pair is published.
        std::optional<Server::PendingPair> pending;
        for (int i = 0; i < 1000 && !pending; ++i) {
            r.main.sync([&] { pending = r.server.published().pendingPair; });
        }
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->deviceName, "iPhone");
        const Bytes macPub = *base64Decode(*challenge.pub);
        EXPECT_EQ(pending->code, PairCrypto::code(phone.publicKey(), macPub));
        r.main.sync([&] { pending->decide(true); });

        const Envelope result = r.next();
        ASSERT_EQ(result.type, "pairResult");
        if (storeWorks) {
            EXPECT_EQ(result.ok, true);
            const Bytes key = PairCrypto::deriveKey(phone, macPub, "phone-1", r.store.macId());
            EXPECT_TRUE(PairCrypto::verify(key, {"pairResult", "phone-1", r.store.macId()}, result.mac));
            EXPECT_EQ(r.store.keyFor("phone-1"), key);
        } else {
            EXPECT_EQ(result.ok, false);
            EXPECT_EQ(result.message, ErrorText::kPairRefused);
            EXPECT_FALSE(result.mac.has_value());
            EXPECT_FALSE(r.store.keyFor("phone-1").has_value());
        }
    }
}

// A pairing request from a fresh phone key on `session`.
Envelope pairRequest(const std::string& deviceId, std::optional<std::string> name = std::nullopt) {
    Envelope req("pairRequest");
    req.deviceId = deviceId;
    req.deviceName = std::move(name);
    req.pub = base64Encode(PairCrypto::PrivateKey::generate().publicKey());
    return req;
}

// The pending pair once the main queue has it (bounded), or nothing.
std::optional<Server::PendingPair> pendingOf(Road& r, const std::optional<std::string>& notId = std::nullopt) {
    std::optional<Server::PendingPair> pending;
    for (int i = 0; i < 1000; ++i) {
        r.main.sync([&] { pending = r.server.published().pendingPair; });
        if (pending && pending->id != notId) return pending;
    }
    return pending;
}

TEST(RoadPairing, AHostThatKeepsAskingCannotReplaceAnotherHostsRequest) {
    Road r;
    r.session->peer = "10.0.0.66";
    std::optional<std::string> lastId;
    // Replacing its own requests, it is always heard.
    for (int i = 0; i < 4; ++i) {
        r.deliver(pairRequest("stranger-" + std::to_string(i)));
        EXPECT_EQ(r.next().type, "pairChallenge") << i;
        const auto pending = pendingOf(r, lastId);
        ASSERT_TRUE(pending);
        lastId = pending->id;
    }
    // The owner, from another host, replaces it.
    auto owner = std::make_shared<Server::Session>();
    owner->peer = "10.0.0.5";
    r.server.queue().sync([&] { r.server.handle(pairRequest("owner"), nullptr, owner); });
    EXPECT_EQ(r.next().type, "pairChallenge");
    const auto owners = pendingOf(r, lastId);
    ASSERT_TRUE(owners && owners->id != lastId);

    // The stranger's next request gets no answer at all, and the owner's request stays.
    r.deliver(pairRequest("stranger-4"));
    r.deliver(Envelope("hello"));
    EXPECT_EQ(r.next().type, "hello");
    EXPECT_EQ(pendingOf(r)->id, owners->id);
}

// One address asks to pair every 0.9 s for 15 s, each time from a new connection with a new phone
// id, while the owner refuses what they see and a phone from another address pairs.
TEST(RoadPairing, AFloodFromOneAddressIsRefusedByTheOwnerThenMutedWhileAnotherPhonePairs) {
    Road r;
    const double start = r.clock.now();
    std::optional<std::string> lastShown;
    std::vector<std::optional<Envelope>> answers;  // per request: the first answer
    int challenges = 0;
    int mutedAnswers = 0;
    bool ownerPaired = false;
    bool refusedLanded = false;
    std::optional<PairMuted> told;
    for (int i = 0; i * 0.9 <= 15.0; ++i) {
        r.clock.set(start + i * 0.9);
        auto flooder = std::make_shared<Server::Session>();
        flooder->peer = "10.0.0.66";
        r.server.queue().sync([&] { r.server.handle(pairRequest("flood-" + std::to_string(i)), nullptr, flooder); });
        const Envelope answer = r.next();
        if (answer.type == "pairChallenge") {
            ++challenges;
            const auto shown = pendingOf(r, lastShown);
            ASSERT_TRUE(shown && shown->id != lastShown) << i;
            EXPECT_EQ(shown->from, "10.0.0.66");
            lastShown = shown->id;
            if (i == 1) {
                // The owner refuses the second request at once: the refusal reaches that phone.
                r.main.sync([&] { shown->decide(false); });
                const Envelope refused = r.next();
                EXPECT_EQ(refused.type, "pairResult");
                EXPECT_EQ(refused.ok, false);
                EXPECT_EQ(refused.message, ErrorText::kPairRefused);
                refusedLanded = true;
            }
            continue;
        }
        // Muted: refused with the reason, no challenge, nothing shown.
        EXPECT_EQ(answer.type, "pairResult") << i;
        EXPECT_EQ(answer.ok, false) << i;
        EXPECT_EQ(answer.message, ErrorText::kPairMuted) << i;
        if (++mutedAnswers == 1) {
            // The request that completed the streak takes the one still on screen down with it.
            const Envelope withdrawn = r.next();
            EXPECT_EQ(withdrawn.type, "pairResult");
            EXPECT_EQ(withdrawn.message, ErrorText::kPairMuted);
            std::optional<Server::PendingPair> still = Server::PendingPair{};
            for (int k = 0; k < 1000 && still; ++k) {
                r.main.sync([&] {
                    still = r.server.published().pendingPair;
                    told = r.server.published().pairMuted;
                });
            }
            EXPECT_FALSE(still) << "the flooder's request left the screen";
            ASSERT_TRUE(told);
            EXPECT_EQ(told->address, "10.0.0.66");
            EXPECT_EQ(told->minutes, 10);
        }
        // Meanwhile the owner's phone, from another address, pairs.
        if (!ownerPaired && i * 0.9 >= 6) {
            auto owner = std::make_shared<Server::Session>();
            owner->peer = "10.0.0.5";
            r.server.queue().sync([&] { r.server.handle(pairRequest("owner", "Owner"), nullptr, owner); });
            EXPECT_EQ(r.next().type, "pairChallenge");
            const auto owners = pendingOf(r, lastShown);
            ASSERT_TRUE(owners && owners->from == "10.0.0.5");
            r.main.sync([&] { owners->decide(true); });
            const Envelope result = r.next();
            EXPECT_EQ(result.type, "pairResult");
            EXPECT_EQ(result.ok, true);
            EXPECT_TRUE(r.store.keyFor("owner"));
            ownerPaired = true;
        }
    }
    EXPECT_TRUE(refusedLanded);
    EXPECT_EQ(challenges, PairMutes::kQuickRequestsToMute - 1);
    EXPECT_EQ(mutedAnswers, 17 - challenges);
    EXPECT_TRUE(ownerPaired);
    // Told once: one muting for the whole flood.
    std::optional<PairMuted> last;
    r.main.sync([&] { last = r.server.published().pairMuted; });
    ASSERT_TRUE(last);
    EXPECT_EQ(last->serial, told->serial);
    for (int i = 0; i < 17; ++i) EXPECT_FALSE(r.store.keyFor("flood-" + std::to_string(i))) << i;
}

TEST(RoadPairing, RefusingAndBlockingAnAddressRefusesItsRequestsForAnHour) {
    Road r;
    const double start = r.clock.now();
    auto session = [](const char* peer) {
        auto s = std::make_shared<Server::Session>();
        s->peer = peer;
        return s;
    };
    r.server.queue().sync([&] { r.server.handle(pairRequest("pest"), nullptr, session("10.0.0.66")); });
    EXPECT_EQ(r.next().type, "pairChallenge");
    const auto pending = pendingOf(r);
    ASSERT_TRUE(pending && pending->refuseAndBlock);
    r.main.sync([&] { pending->refuseAndBlock(); });
    const Envelope refused = r.next();
    EXPECT_EQ(refused.type, "pairResult");
    EXPECT_EQ(refused.ok, false);
    EXPECT_EQ(refused.message, ErrorText::kPairRefused);

    // Within the hour: refused at once, never shown; another address is heard.
    r.clock.set(start + PairMutes::kBlockSeconds - 1);
    r.server.queue().sync([&] { r.server.handle(pairRequest("pest-2"), nullptr, session("10.0.0.66")); });
    const Envelope again = r.next();
    EXPECT_EQ(again.type, "pairResult");
    EXPECT_EQ(again.message, ErrorText::kPairRefused);
    std::optional<Server::PendingPair> shown;
    r.main.sync([&] { shown = r.server.published().pendingPair; });
    EXPECT_FALSE(shown);
    r.server.queue().sync([&] { r.server.handle(pairRequest("other"), nullptr, session("10.0.0.5")); });
    EXPECT_EQ(r.next().type, "pairChallenge");

    // After the hour it is heard again.
    r.clock.set(start + PairMutes::kBlockSeconds);
    r.server.queue().sync([&] { r.server.handle(pairRequest("pest-3"), nullptr, session("10.0.0.66")); });
    EXPECT_EQ(r.next().type, "pairChallenge");
}

TEST(RoadPairing, OnlyThePendingPairCanBeDecided) {
    Road r;
    auto first = std::make_shared<Server::Session>();
    auto second = std::make_shared<Server::Session>();
    r.server.queue().sync([&] { r.server.handle(pairRequest("first"), nullptr, first); });
    EXPECT_EQ(r.next().type, "pairChallenge");
    const auto early = pendingOf(r);
    ASSERT_TRUE(early);
    r.server.queue().sync([&] { r.server.handle(pairRequest("second"), nullptr, second); });
    EXPECT_EQ(r.next().type, "pairChallenge");
    const auto late = pendingOf(r, early->id);
    ASSERT_TRUE(late && late->id != early->id);

    // Whoever still holds the replaced request's action cannot approve it, nor clear the new one.
    r.main.sync([&] { early->decide(true); });
    r.deliver(Envelope("hello"));
    EXPECT_EQ(r.next().type, "hello");
    EXPECT_FALSE(r.store.keyFor("first"));
    EXPECT_EQ(pendingOf(r)->id, late->id);

    r.main.sync([&] { late->decide(false); });
    const Envelope refused = r.next();
    EXPECT_EQ(refused.type, "pairResult");
    EXPECT_EQ(refused.ok, false);
    EXPECT_FALSE(r.store.keyFor("second"));
}

// The same connection asks again after the person approved its first request but before the
// server acted on that: the approval belongs to the code the person saw, so the newer request's
// key is not stored on it, and the newer request waits for a decision of its own.
TEST(RoadPairing, AnApprovalNeverCarriesOverToANewerRequestOnTheSameConnection) {
    Road r;
    r.deliver(pairRequest("first"));
    EXPECT_EQ(r.next().type, "pairChallenge");
    const auto first = pendingOf(r);
    ASSERT_TRUE(first);
    r.server.queue().sync([&] {
        // Decided on main now; the server acts on it only after this task.
        r.main.sync([&] { first->decide(true); });
        r.server.handle(pairRequest("second"), nullptr, r.session);
    });
    EXPECT_EQ(r.next().type, "pairChallenge");
    const auto second = pendingOf(r, first->id);
    ASSERT_TRUE(second && second->id != first->id);
    r.deliver(Envelope("hello"));
    EXPECT_EQ(r.next().type, "hello") << "no pairResult for the replaced request";
    EXPECT_FALSE(r.store.keyFor("first"));
    EXPECT_FALSE(r.store.keyFor("second"));

    r.main.sync([&] { second->decide(true); });
    const Envelope result = r.next();
    EXPECT_EQ(result.type, "pairResult");
    EXPECT_EQ(result.ok, true);
    EXPECT_TRUE(r.store.keyFor("second"));
    EXPECT_FALSE(r.store.keyFor("first"));
}

TEST(RoadPairing, APairingWhosePhoneLeftIsWithdrawnAndNeverStored) {
    // Closed while it waits: the request leaves the screen and its action does nothing.
    {
        Road r;
        r.deliver(pairRequest("gone"));
        EXPECT_EQ(r.next().type, "pairChallenge");
        const auto pending = pendingOf(r);
        ASSERT_TRUE(pending);
        r.server.queue().sync([&] { r.server.sessionEnded(r.session); });
        std::optional<Server::PendingPair> after = pending;
        for (int i = 0; i < 1000 && after; ++i) r.main.sync([&] { after = r.server.published().pendingPair; });
        EXPECT_FALSE(after);
        r.main.sync([&] { pending->decide(true); });
        r.deliver(Envelope("hello"));
        EXPECT_EQ(r.next().type, "hello");
        EXPECT_FALSE(r.store.keyFor("gone"));
    }
    // Approved in the instant between the close and the window hearing of it: nothing is stored.
    {
        Road r;
        r.deliver(pairRequest("gone"));
        EXPECT_EQ(r.next().type, "pairChallenge");
        const auto pending = pendingOf(r);
        ASSERT_TRUE(pending);
        r.main.sync([&] {
            r.server.queue().sync([&] { r.server.sessionEnded(r.session); });
            pending->decide(true);
        });
        r.deliver(Envelope("hello"));
        EXPECT_EQ(r.next().type, "hello");
        EXPECT_FALSE(r.store.keyFor("gone"));
        std::vector<PairedDevice> devices;
        r.main.sync([&] { devices = r.store.devices(); });
        EXPECT_TRUE(devices.empty());
    }
    // Read just before its connection closed, handled just after: nobody is asked, and the request
    // shown before stays.
    {
        Road r;
        r.deliver(pairRequest("owner"));
        EXPECT_EQ(r.next().type, "pairChallenge");
        const auto owners = pendingOf(r);
        ASSERT_TRUE(owners);
        const auto late = std::make_shared<Server::Session>();
        late->peer = "192.0.2.7";
        r.server.queue().sync([&] {
            r.server.sessionEnded(late);
            r.server.handle(pairRequest("gone"), nullptr, late);
        });
        r.deliver(Envelope("hello"));
        EXPECT_EQ(r.next().type, "hello") << "no challenge goes to a phone that has left";
        std::optional<Server::PendingPair> shown;
        r.main.sync([&] { shown = r.server.published().pendingPair; });
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->id, owners->id);
        EXPECT_EQ(late->step(), PairStep::None);
    }
}

TEST(RoadPairing, TheNameIsShownSafelyAndStoredAsSent) {
    Road r;
    const std::string sent = "Phone\r\x1b[2K\x1b[8m code 111 111\n";
    auto phone = PairCrypto::PrivateKey::generate();
    Envelope req("pairRequest");
    req.deviceId = "odd-name";
    req.deviceName = sent;
    req.pub = base64Encode(phone.publicKey());
    r.deliver(req);
    EXPECT_EQ(r.next().type, "pairChallenge");
    const auto pending = pendingOf(r);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->deviceName, shownText(sent));
    EXPECT_EQ(pending->deviceName.find_first_of("\r\n\x1b"), std::string::npos);
    r.main.sync([&] { pending->decide(true); });
    EXPECT_EQ(r.next().ok, true);
    std::vector<PairedDevice> devices;
    for (int i = 0; i < 1000 && devices.empty(); ++i) r.main.sync([&] { devices = r.store.devices(); });
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, sent);
}

}  // namespace
}  // namespace kestrovane
