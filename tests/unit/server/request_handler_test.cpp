// Dispatch and authentication without sockets or threads: the handler gets a table of keys, a
// fake clock, its own replay cache and a command runner that answers when the test says so, so
// the time windows are checked on their exact edges and every answer is looked at as it leaves.

#include "server/request_handler.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "pairing/pair_crypto.h"
#include "protocol/error_texts.h"
#include "support/fakes.h"

namespace kestrovane {
namespace {

constexpr double kNow = 1'700'000'000.0;
const std::string kPhone = "8C1F2A44-0B7E-4D55-9E0A-6F7C21D0B1E3";

struct Bench {
    Bench()
        : handler(RequestHandler::Dependencies{
              [this](const std::string& id) {
                  PairStore::KeyLookup found;
                  if (const auto it = keys.find(id); it != keys.end()) {
                      found.key = it->second.current();
                      found.previous = it->second.previous();
                  }
                  found.loading = loading.count(id) > 0;
                  ++lookups;
                  return found;
              },
              clock,
              nonces,
              [this](const Command& command, const RequestHandler::ReplyExtras& extras,
                     std::function<void(std::string)> done) {
                  ran.push_back(command.op);
                  extrasSeen.push_back(extras);
                  if (holdReplies) {
                      held.push_back(std::move(done));
                  } else {
                      done(replyText);
                  }
              },
              [] { return std::string("MAC-ID"); },
              [] { return std::string("Study"); },
              // The store's part, over the same key rules, without a keyring.
              [this](const std::string& id, KeySlot slot) {
                  const auto it = keys.find(id);
                  if (it == keys.end()) return PairStore::KeyUse::Unknown;
                  if (it->second.use(slot).accepted) return PairStore::KeyUse::Accepted;
                  keys.erase(it);
                  return PairStore::KeyUse::UsedElsewhere;
              },
              [this](const std::string& id, KeySlot slot, std::function<void(std::optional<Bytes>)> done) {
                  rolledFrom.push_back(slot);
                  const auto it = keys.find(id);
                  if (it == keys.end() || !rollStores) return done(std::nullopt);
                  done(it->second.roll(slot, Bytes(32, static_cast<std::uint8_t>(++seeds))));
              },
          }) {
        keys.insert_or_assign(kPhone, PhoneKey(key));
    }

    // What the handler answered at once, and where it sent the envelope.
    struct Answer {
        RequestHandler::Route route;
        std::vector<Envelope> sent;
    };
    Answer deliver(const Envelope& e) {
        Answer a;
        a.route = handler.handle(e, [this](Envelope reply) { out.push_back(std::move(reply)); });
        a.sent.assign(out.begin(), out.end());
        out.clear();
        return a;
    }
    // The single envelope a delivery answered with.
    Envelope answer(const Envelope& e) {
        auto a = deliver(e);
        if (a.sent.size() != 1) throw std::runtime_error("expected one answer, got " + std::to_string(a.sent.size()));
        return a.sent.front();
    }

    Envelope request(const std::string& id, std::int64_t ts, const std::string& nonce,
                     const std::string& body = R"({"op":"state"})") const {
        return signedWith(key, id, ts, nonce, body);
    }
    Envelope signedWith(const Bytes& signingKey, const std::string& id, std::int64_t ts, const std::string& nonce,
                        const std::string& body = R"({"op":"state"})") const {
        Envelope e("req");
        e.deviceId = kPhone;
        e.id = id;
        e.ts = ts;
        e.nonce = nonce;
        e.body = body;
        e.mac = PairCrypto::sign(signingKey, {kPhone, id, std::to_string(ts), nonce, body});
        return e;
    }

    Bytes key = Bytes(32, 0x5A);
    std::map<std::string, PhoneKey> keys;
    std::vector<RequestHandler::ReplyExtras> extrasSeen;
    std::vector<KeySlot> rolledFrom;
    bool rollStores = true;
    int seeds = 0;
    std::set<std::string> loading;
    int lookups = 0;
    test::FakeClock clock{kNow};
    NonceCache nonces{RequestHandler::kNonceRetentionSeconds};
    std::vector<std::string> ran;
    bool holdReplies = false;
    std::deque<std::function<void(std::string)>> held;
    std::string replyText = R"({"ok":true})";
    std::deque<Envelope> out;
    RequestHandler handler;
};

const auto t0 = static_cast<std::int64_t>(kNow);

TEST(RequestHandler, ClockWindowIsOpenBelowThreeHundredSecondsOnBothSides) {
    Bench b;
    const struct {
        std::int64_t ts;
        bool accepted;
    } table[] = {{t0 - 299, true}, {t0 + 299, true}, {t0 - 300, false}, {t0 + 300, false}, {t0, true}, {0, false}};
    int n = 0;
    for (const auto& row : table) {
        const std::string id = "r" + std::to_string(n++);
        const Envelope answer = b.answer(b.request(id, row.ts, "nonce-" + id));
        EXPECT_EQ(answer.id, id);
        if (row.accepted) {
            EXPECT_EQ(answer.type, "res") << row.ts - t0;
        } else {
            EXPECT_EQ(answer.type, "error") << row.ts - t0;
            EXPECT_EQ(answer.message, ErrorText::kClockSkew);
        }
    }
    // With a fraction on our clock the distance is measured exactly, not in whole seconds.
    b.clock.set(kNow + 0.5);
    EXPECT_EQ(b.answer(b.request("f1", t0 + 300, "nonce-f1")).type, "res");    // 299.5 s ahead
    EXPECT_EQ(b.answer(b.request("f2", t0 - 300, "nonce-f2")).type, "error");  // 300.5 s behind
}

TEST(RequestHandler, NonceIsRememberedForSixHundredSeconds) {
    Bench b;
    const auto ts = [&b] { return static_cast<std::int64_t>(b.clock.now()); };
    EXPECT_EQ(b.answer(b.request("a", ts(), "N")).type, "res");

    b.clock.advance(599.5);
    const Envelope replay = b.answer(b.request("b", ts(), "N"));
    EXPECT_EQ(replay.type, "error");
    EXPECT_EQ(replay.message, ErrorText::kReplayed);
    EXPECT_EQ(replay.id, "b");

    b.clock.advance(0.5);  // exactly 600 seconds after the first use
    EXPECT_EQ(b.answer(b.request("c", ts(), "N")).type, "res");
}

TEST(RequestHandler, NonceCountsAsUsedOnlyOnceSignatureAndClockPassed) {
    Bench b;
    // Refused for the clock: the nonce stays free.
    EXPECT_EQ(b.answer(b.request("late", t0 - 1000, "N1")).message, ErrorText::kClockSkew);
    Envelope badSig = b.request("forged", t0, "N1");
    badSig.mac = PairCrypto::sign(Bytes(32, 1), {"x"});
    EXPECT_EQ(b.answer(badSig).message, ErrorText::kBadSignature);
    EXPECT_EQ(b.answer(b.request("ok", t0, "N1")).type, "res");

    // An undecodable command has used its nonce all the same, and nothing ran for it.
    b.ran.clear();
    EXPECT_EQ(b.answer(b.request("junk", t0, "N2", "{not a command")).message, ErrorText::kUnreadableCommand);
    EXPECT_EQ(b.answer(b.request("again", t0, "N2")).message, ErrorText::kReplayed);
    EXPECT_TRUE(b.ran.empty());
}

// Which answers count the connection as a paired phone's: only a fresh signed request, whatever its
// command; a replay, a forgery or a stranger never do.
TEST(RequestHandler, OnlyAFreshSignedRequestVerifiesItsConnection) {
    Bench b;
    using Route = RequestHandler::Route;
    EXPECT_EQ(b.deliver(b.request("a", t0, "V1")).route, Route::Verified);
    EXPECT_EQ(b.deliver(b.request("b", t0, "V2", "{not a command")).route, Route::Verified);
    EXPECT_EQ(b.deliver(b.request("c", t0, "V1")).route, Route::Answered);  // replayed
    EXPECT_EQ(b.deliver(b.request("d", t0 - 301, "V3")).route, Route::Answered);
    Envelope forged = b.request("e", t0, "V4");
    forged.body = R"({"op":"displaySleep"})";
    EXPECT_EQ(b.deliver(forged).route, Route::Answered);
    Envelope incomplete = b.request("f", t0, "V5");
    incomplete.nonce.reset();
    const auto missing = b.deliver(incomplete);
    EXPECT_EQ(missing.route, Route::Answered);
    EXPECT_EQ(missing.sent.at(0).message, ErrorText::kBadSignature);
    EXPECT_EQ(b.ran, (std::vector<std::string>{"state"}));
}

// "watch" is answered as "state", and the front is told who signed it with which key, so that
// pushes are signed with the key the phone uses on that connection, the rolled one included.
TEST(RequestHandler, WatchIsAnsweredAsStateAndTheSignerIsRecorded) {
    Bench b;
    const Envelope res = b.answer(b.request("w", t0, "W1", R"({"op":"watch"})"));
    EXPECT_EQ(res.type, "res");
    EXPECT_EQ(b.ran, (std::vector<std::string>{"state"}));
    EXPECT_EQ(b.handler.lastSigner().deviceId, kPhone);
    EXPECT_EQ(b.handler.lastSigner().key, b.key);
    EXPECT_TRUE(b.handler.lastSigner().watch);

    // The phone rolls, then signs with its next key: that key is recorded, without asking again.
    const Envelope rolled = b.answer(b.request("r", t0, "W2", R"({"op":"rollKey"})"));
    ASSERT_EQ(rolled.type, "res");
    const Bytes next = b.keys.at(kPhone).current();
    ASSERT_NE(next, b.key);
    EXPECT_FALSE(b.handler.lastSigner().watch);
    EXPECT_EQ(b.deliver(b.signedWith(next, "s", t0, "W3")).route, RequestHandler::Route::Verified);
    EXPECT_EQ(b.handler.lastSigner().key, next);
    EXPECT_FALSE(b.handler.lastSigner().watch);
}

// The answer is signed over the body exactly as it is carried, and goes out when the command has
// finished, not before; an empty report is carried as "{}".
TEST(RequestHandler, ReplyIsSignedOverTheBodyAsCarriedAndSentWhenTheCommandFinishes) {
    Bench b;
    b.holdReplies = true;
    const auto first = b.deliver(b.request("slow", t0, "S1", R"({"op":"refresh","on":true})"));
    EXPECT_EQ(first.route, RequestHandler::Route::Verified);
    EXPECT_TRUE(first.sent.empty());
    ASSERT_EQ(b.held.size(), 1u);

    const auto second = b.deliver(b.request("empty", t0, "S2"));
    EXPECT_TRUE(second.sent.empty());
    const std::string text = R"({"ok":false,"message":"x","state":{}})";
    b.held[0](text);
    b.held[1]("");
    ASSERT_EQ(b.out.size(), 2u);
    const Envelope res = b.out[0];
    EXPECT_EQ(res.type, "res");
    EXPECT_EQ(res.id, "slow");
    EXPECT_EQ(res.body, text);
    EXPECT_TRUE(PairCrypto::verify(b.key, {"res", "slow", text}, res.mac));
    EXPECT_FALSE(PairCrypto::verify(b.key, {"res", "slowx", text}, res.mac));
    EXPECT_EQ(b.out[1].body, "{}");
    EXPECT_TRUE(PairCrypto::verify(b.key, {"res", "empty", "{}"}, b.out[1].mac));
}

// The handler keeps each phone's key made ready from one request to the next; whatever the store
// says now is what counts: a phone paired again with another key, or removed, is judged by that.
TEST(RequestHandler, AKeyMadeReadyEarlierNeverOutlivesTheStoresKey) {
    Bench b;
    const Bytes oldKey = b.key;
    const Bytes newKey(32, 0x77);
    auto askWith = [&b](const Bytes& key, const std::string& id) {
        return b.answer(b.signedWith(key, id, t0, "nonce-" + id));
    };
    const Envelope first = askWith(oldKey, "r1");
    ASSERT_EQ(first.type, "res");
    EXPECT_TRUE(PairCrypto::verify(oldKey, {"res", "r1", *first.body}, first.mac));

    b.keys.insert_or_assign(kPhone, PhoneKey(newKey));  // paired again
    EXPECT_EQ(askWith(oldKey, "r2").message, ErrorText::kBadSignature);
    const Envelope renewed = askWith(newKey, "r3");
    ASSERT_EQ(renewed.type, "res");
    EXPECT_TRUE(PairCrypto::verify(newKey, {"res", "r3", *renewed.body}, renewed.mac));
    EXPECT_FALSE(PairCrypto::verify(oldKey, {"res", "r3", *renewed.body}, renewed.mac));

    b.keys.erase(kPhone);  // removed
    EXPECT_EQ(askWith(newKey, "r4").message, ErrorText::kPairAgain);
    b.keys.insert_or_assign(kPhone, PhoneKey(oldKey));  // and paired again with the first key
    EXPECT_EQ(askWith(newKey, "r5").message, ErrorText::kBadSignature);
    const Envelope back = askWith(oldKey, "r6");
    ASSERT_EQ(back.type, "res");
    EXPECT_TRUE(PairCrypto::verify(oldKey, {"res", "r6", *back.body}, back.mac));
}

// A listed phone whose key has not been handed over yet is told to wait (and its hello says it is
// paired); a phone that is not listed is told to pair again.
TEST(RequestHandler, KeysDecideHelloAndWhatARequestIsTold) {
    Bench b;
    const std::string waiting = "WAITING-PHONE";
    b.loading.insert(waiting);
    const struct {
        std::string device;
        bool helloOk;
        const char* requestError;  // null: answered
    } table[] = {
        {kPhone, true, nullptr},
        {waiting, true, ErrorText::kKeyLoading},
        {"not-paired", false, ErrorText::kPairAgain},
    };
    int n = 0;
    for (const auto& row : table) {
        Envelope hello("hello");
        hello.deviceId = row.device;
        const Envelope greeting = b.answer(hello);
        EXPECT_EQ(greeting.type, "hello");
        EXPECT_EQ(greeting.ok, row.helloOk) << row.device;
        EXPECT_EQ(greeting.macId, "MAC-ID");
        EXPECT_EQ(greeting.macName, "Study");

        const std::string id = "k" + std::to_string(n++);
        Envelope req = b.request(id, t0, "nonce-" + id);
        req.deviceId = row.device;
        const Envelope answer = b.answer(req);
        EXPECT_EQ(answer.id, id);
        if (row.requestError == nullptr) {
            EXPECT_EQ(answer.type, "res") << row.device;
        } else {
            EXPECT_EQ(answer.type, "error") << row.device;
            EXPECT_EQ(answer.message, row.requestError) << row.device;
        }
    }
    // Without a device id nothing is looked up: a hello is not paired, a request must pair.
    const int before = b.lookups;
    EXPECT_EQ(b.answer(Envelope("hello")).ok, false);
    Envelope anonymous = b.request("anon", t0, "anon");
    anonymous.deviceId.reset();
    EXPECT_EQ(b.answer(anonymous).message, ErrorText::kPairAgain);
    EXPECT_EQ(b.lookups, before);
}

TEST(RequestHandler, UnknownTypesAreRefusedWithoutTheirIdAndPairingIsHandedOn) {
    Bench b;
    for (const char* type : {"res", "error", "pairResult", "HELLO", "pairChallenge", ""}) {
        Envelope e(type);
        e.id = "42";
        const Envelope answer = b.answer(e);
        EXPECT_EQ(answer.type, "error") << type;
        EXPECT_EQ(answer.message, ErrorText::kUnknownType) << type;
        EXPECT_FALSE(answer.id.has_value()) << type;
    }
    Envelope pair("pairRequest");
    pair.deviceId = "phone";
    const auto handed = b.deliver(pair);
    EXPECT_EQ(handed.route, RequestHandler::Route::Pairing);
    EXPECT_TRUE(handed.sent.empty());
}

// A phone that moves to a new key on each connection, through the handler: which key a request may
// be signed with, the seed that answers a roll, and two holders ending the pairing for both. Each
// scenario is a series of requests; a roll's answer names the key the phone derives from it.
TEST(RequestHandler, RollingKeysFollowTheOneHolderAndRefuseTwo) {
    constexpr const char* kRes = "res";
    struct Step {
        const char* signWith;  // a name of a key the phone holds, or "stranger"
        const char* op;
        const char* expect;       // kRes or the error's text
        const char* learns = "";  // for an answered roll: the name of the key derived from its seed
    };
    const struct {
        const char* scenario;
        std::vector<Step> steps;
    } table[] = {
        {"a phone that never rolls keeps its key",
         {{"k0", "state", kRes}, {"k0", "state", kRes}, {"k0", "displayWake", kRes}}},
        {"the key before stays good until the new one is used, then both holders are refused",
         {{"k0", "rollKey", kRes, "k1"},
          {"k0", "state", kRes},
          {"k1", "state", kRes},
          {"k0", "state", ErrorText::kPairAgain},
          {"k1", "state", ErrorText::kPairAgain}}},
        {"a lost answer: rolling again from the key before gives the same key",
         {{"k0", "rollKey", kRes, "k1"},
          {"k0", "rollKey", kRes, "k1again"},
          {"k1again", "state", kRes},
          {"k1", "state", kRes}}},
        {"rolls follow each other; only the last two keys open anything",
         {{"k0", "rollKey", kRes, "k1"},
          {"k1", "rollKey", kRes, "k2"},
          {"k2", "state", kRes},
          {"k0", "state", ErrorText::kBadSignature},
          {"k2", "state", kRes},
          {"k1", "state", ErrorText::kPairAgain},
          {"k2", "state", ErrorText::kPairAgain}}},
        {"a copy that connects first: the real page with the old key ends the pairing",
         {{"k0", "rollKey", kRes, "copy1"},
          {"copy1", "state", kRes},
          {"k0", "rollKey", ErrorText::kPairAgain},
          {"copy1", "state", ErrorText::kPairAgain}}},
        {"a wrong key is only a bad signature",
         {{"k0", "rollKey", kRes, "k1"},
          {"k1", "state", kRes},
          {"stranger", "state", ErrorText::kBadSignature},
          {"k1", "state", kRes}}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.scenario);
        Bench b;
        std::map<std::string, Bytes> held{{"k0", b.key}, {"stranger", Bytes(32, 0x77)}};
        int n = 0;
        for (const Step& step : row.steps) {
            const std::string id = "s" + std::to_string(n++);
            const Bytes signing = held.at(step.signWith);
            const Envelope answer =
                b.answer(b.signedWith(signing, id, t0, "nonce-" + id, std::string(R"({"op":")") + step.op + "\"}"));
            SCOPED_TRACE(id + " signed with " + step.signWith);
            EXPECT_EQ(answer.id, id);
            if (std::string(step.expect) == kRes) {
                ASSERT_EQ(answer.type, "res") << answer.message.value_or("");
                // Every answer is signed with the key its request was signed with.
                EXPECT_TRUE(PairCrypto::verify(signing, {"res", id, *answer.body}, answer.mac));
            } else {
                EXPECT_EQ(answer.type, "error");
                EXPECT_EQ(answer.message, step.expect);
            }
            if (*step.learns != '\0') {
                ASSERT_EQ(b.ran.back(), "rollKey");
                const auto seed = base64Decode(b.extrasSeen.back().keySeed.value_or(""));
                ASSERT_TRUE(seed && seed->size() == 32);
                held[step.learns] = PairCrypto::nextKey(signing, *seed);
            }
        }
        if (held.contains("k1again")) {
            EXPECT_EQ(held["k1again"], held["k1"]);
        }
    }
}

// Only a fresh request can tell who holds which key: a captured request of the old key, replayed
// after the new key was used, is a replay, not a second holder.
TEST(RequestHandler, AReplayedOldRequestDoesNotEndThePairing) {
    Bench b;
    const Envelope captured = b.request("old", t0, "old-nonce");
    EXPECT_EQ(b.answer(captured).type, "res");
    EXPECT_EQ(b.answer(b.request("roll", t0, "roll-nonce", R"({"op":"rollKey"})")).type, "res");
    const Bytes next = PairCrypto::nextKey(b.key, base64Decode(*b.extrasSeen.back().keySeed).value());
    EXPECT_EQ(b.answer(b.signedWith(next, "new", t0, "new-nonce")).type, "res");
    EXPECT_EQ(b.answer(captured).message, ErrorText::kReplayed);
    EXPECT_EQ(b.answer(b.signedWith(next, "still", t0, "still-nonce")).type, "res");
    // Nor can a request outside the clock window, whatever key signed it.
    EXPECT_EQ(b.answer(b.request("late", t0 - 400, "late-nonce")).message, ErrorText::kClockSkew);
    EXPECT_EQ(b.answer(b.signedWith(next, "after", t0, "after-nonce")).type, "res");
}

// A next key that could not be stored is not handed out: the reply fails with its own text, and
// the phone carries on with the key it has.
TEST(RequestHandler, ARollThatCannotBeStoredLeavesThePhoneItsKey) {
    Bench b;
    b.rollStores = false;
    const Envelope answer = b.answer(b.request("roll", t0, "roll-nonce", R"({"op":"rollKey"})"));
    EXPECT_EQ(answer.type, "res");
    ASSERT_EQ(b.extrasSeen.size(), 1u);
    EXPECT_FALSE(b.extrasSeen[0].keySeed);
    EXPECT_EQ(b.extrasSeen[0].failure, ErrorText::kKeyNotRolled);
    EXPECT_EQ(b.answer(b.request("after", t0, "after-nonce")).type, "res");
    // Other commands carry nothing extra.
    EXPECT_FALSE(b.extrasSeen.back().keySeed || b.extrasSeen.back().failure);
}

}  // namespace
}  // namespace kestrovane
