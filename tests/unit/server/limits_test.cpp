// The pieces that keep a hostile peer within bounds, without sockets: what a person is shown of a
// phone's text, which answer counts for which pairing request, who is closed when a cap is
// reached, how often a host may ask to pair, how much of the helper strangers get, and what waits
// to be sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/approval_gate.h"
#include "server/connection_limits.h"
#include "server/shown_text.h"
#include "support/fakes.h"

namespace kestrovane {
namespace {

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

TEST(ShownText, ControlsAndDirectionChangesAreReplacedAndTheLineStaysOne) {
    const struct {
        const char* why;
        std::string in;
        std::string out;
    } table[] = {
        {"plain name", "Aさんの iPhone", "Aさんの iPhone"},
        {"carriage return hides the prompt", "a\rb", "a" + kBad + "b"},
        {"erase line", "\x1b[2Kx", kBad + "[2Kx"},
        {"concealed text", "\x1b[8mhidden", kBad + "[8mhidden"},
        {"a forged second line", "Phone\ncode 111 111", "Phone" + kBad + "code 111 111"},
        {"DEL", "a\x7f", "a" + kBad},
        {"C1 CSI",
         "a\xC2\x9B"
         "2K",
         "a" + kBad + "2K"},
        {"right-to-left override",
         "abc\xE2\x80\xAE"
         "cba",
         "abc" + kBad + "cba"},
        {"isolate", "\xE2\x81\xA6x", kBad + "x"},
        {"pop directional formatting", "x\xE2\x80\xAC", "x" + kBad},
        {"right-to-left mark", "\xE2\x80\x8Fx", kBad + "x"},
        {"zero-width space hiding where the name ends", "a\xE2\x80\x8B", "a" + kBad},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         "a",
         kBad + "a"},
        {"word joiner", "a\xE2\x81\xA0", "a" + kBad},
        {"Hangul fillers, a name that looks empty", "\xE3\x85\xA4\xE1\x85\x9F", kBad + kBad},
        {"soft hyphen", "i\xC2\xADPhone", "i" + kBad + "Phone"},
        {"joiner inside an emoji stays", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
         "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},
        {"line separator",
         "a\xE2\x80\xA8"
         "b",
         "a" + kBad + "b"},
        {"not UTF-8", "a\xFF\xC0\x80z", "a" + kBad + kBad + kBad + "z"},
        {"cut surrogate", "\xED\xA0\x80", kBad + kBad + kBad},
        {"truncated sequence", "ok\xE3\x81", "ok" + kBad + kBad},
        {"empty", "", ""},
    };
    for (const auto& row : table) {
        EXPECT_EQ(shownText(row.in), row.out) << row.why;
        // Whatever came in, nothing below U+0020 leaves.
        const std::string out = shownText(row.in);
        EXPECT_TRUE(std::none_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            << row.why;
    }
}

TEST(ShownText, LongTextIsCutToItsLimitInCharactersNotBytes) {
    std::string name;
    for (int i = 0; i < 100; ++i) name += "電";
    const std::string out = shownText(name, 64);
    std::string expected;
    for (int i = 0; i < 64; ++i) expected += "電";
    EXPECT_EQ(out, expected + "\xE2\x80\xA6");
    // Exactly at the limit: unchanged; and a second pass changes nothing.
    EXPECT_EQ(shownText(expected, 64), expected);
    EXPECT_EQ(shownText(out, 64), out);
}

TEST(ApprovalGate, AnApprovalCountsOnlyForTheRequestShownForASecondARefusalAtOnce) {
    test::FakeClock clock(100);
    ApprovalGate gate(clock);
    using V = ApprovalGate::Verdict;
    using R = ApprovalGate::Request;
    const R a{"A", "10.0.0.66"};
    const R a2{"A2", "10.0.0.66"};
    const R b{"B", "10.0.0.5"};
    EXPECT_EQ(gate.check(std::nullopt, 100, true), V::NothingPending);
    EXPECT_EQ(gate.check(std::nullopt, 100, false), V::NothingPending);

    EXPECT_TRUE(gate.shown(a));
    EXPECT_EQ(gate.check(a, 100.999, true), V::TooSoon);
    EXPECT_EQ(gate.check(a, 101.0, true), V::Apply);
    EXPECT_EQ(gate.check(a, 100.0, false), V::Apply) << "a refusal is never too hasty";
    EXPECT_EQ(gate.check(a, 99.5, true), V::Replaced) << "typed before the request appeared";
    EXPECT_EQ(gate.check(a, 99.5, false), V::Replaced) << "nor a refusal typed before anything appeared";
    EXPECT_DOUBLE_EQ(gate.remaining(), 1.0);

    // Shown again unchanged: the first showing still counts.
    clock.set(100.6);
    EXPECT_FALSE(gate.shown(a));
    EXPECT_EQ(gate.check(a, 101.0, true), V::Apply);

    // The same address asks again. An approval meant for A counts for nothing until A2 has stood
    // for a second of its own; a refusal of A refuses A2 as well.
    clock.set(100.9);
    EXPECT_TRUE(gate.shown(a2));
    EXPECT_EQ(gate.check(a2, 100.8, true), V::Replaced);
    EXPECT_EQ(gate.check(a2, 100.8, false), V::Apply);
    EXPECT_EQ(gate.check(a2, 101.5, true), V::TooSoon);
    EXPECT_EQ(gate.check(a2, 101.9, true), V::Apply);

    // Another address takes its place: a refusal meant for A2 never refuses B.
    clock.set(102.0);
    EXPECT_TRUE(gate.shown(b));
    EXPECT_EQ(gate.check(b, 101.95, false), V::Replaced);
    EXPECT_EQ(gate.check(b, 102.0, false), V::Apply);
    // Pending before it reached the screen: neither answer counts for it.
    EXPECT_EQ(gate.check(R{"C", "10.0.0.9"}, 105, true), V::Replaced);
    EXPECT_EQ(gate.check(R{"C", "10.0.0.9"}, 105, false), V::Replaced);

    EXPECT_TRUE(gate.shown(std::nullopt));
    EXPECT_EQ(gate.check(std::nullopt, 200, true), V::NothingPending);
}

TEST(ConnectionLimits, TotalFollowsTheDescriptorLimit) {
    EXPECT_EQ(ConnectionLimits::forDescriptors(1024).maxTotal, 1024u - ConnectionLimits::kReservedDescriptors);
    EXPECT_EQ(ConnectionLimits::forDescriptors(1u << 20).maxTotal, 1024u);
    EXPECT_EQ(ConnectionLimits::forDescriptors(1u << 20).maxPerAddress, 64u);
    const auto tiny = ConnectionLimits::forDescriptors(40);
    EXPECT_EQ(tiny.maxTotal, 20u);
    EXPECT_LE(tiny.maxPerAddress, tiny.maxTotal);
}

TEST(ConnectionRegistry, AddressesOfOneHostCountTogether) {
    const std::pair<const char*, const char*> table[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"::ffff:192.168.1.20", "192.168.1.20"},  // IPv4 through a dual-stack listener
        {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
        {"::1", "::1"},
        {"127.0.0.2", "127.0.0.2"},
    };
    for (const auto& [in, key] : table) EXPECT_EQ(ConnectionRegistry::addressKey(in), key) << in;
}

TEST(ConnectionRegistry, ACapMakesRoomByClosingTheLongestIdleUnverifiedConnection) {
    ConnectionRegistry r(ConnectionLimits{5, 3});
    // From one address: a paired phone, a stranger waiting on the user, two silent strangers.
    EXPECT_TRUE(r.admit(1, "10.0.0.1", 0).evict.empty());
    r.verified(1, 1);
    EXPECT_TRUE(r.admit(2, "10.0.0.1", 2).evict.empty());
    r.pairing(2, true);
    EXPECT_TRUE(r.admit(3, "10.0.0.1", 3).evict.empty());
    EXPECT_EQ(r.countFor("10.0.0.1"), 3u);

    // A fourth from that address: the silent stranger goes, not the phone idle longer, not the
    // stranger whose pairing the user is looking at.
    auto a = r.admit(4, "10.0.0.1", 50);
    EXPECT_EQ(a.evict, std::vector<ConnectionRegistry::Id>{3});
    ASSERT_EQ(a.report.size(), 1u);
    EXPECT_NE(a.report[0].find("from 10.0.0.1"), std::string::npos) << a.report[0];
    r.heard(4, 51);
    a = r.admit(5, "10.0.0.1", 52);
    EXPECT_EQ(a.evict, std::vector<ConnectionRegistry::Id>{4});
    EXPECT_TRUE(a.report.empty()) << "reported at most every few seconds";
    a = r.admit(6, "10.0.0.1", 62);
    ASSERT_EQ(a.report.size(), 1u);
    EXPECT_NE(a.report[0].find("1 more since the last report"), std::string::npos) << a.report[0];
    EXPECT_EQ(a.evict, std::vector<ConnectionRegistry::Id>{5});
    EXPECT_EQ(r.countFor("10.0.0.1"), 3u);

    // The whole: two more hosts fill it; the next one closes the longest idle unverified anywhere.
    r.admit(7, "10.0.0.2", 63);
    r.admit(8, "10.0.0.3", 64);
    r.heard(6, 70);
    a = r.admit(9, "10.0.0.4", 71);
    EXPECT_EQ(a.evict, std::vector<ConnectionRegistry::Id>{7});
    ASSERT_EQ(a.report.size(), 1u);
    EXPECT_NE(a.report[0].find("in total"), std::string::npos) << a.report[0];
    EXPECT_EQ(r.size(), 5u);

    // With only the phone and the waiting stranger left beside newer ones, the verified phone is
    // the very last to go.
    for (ConnectionRegistry::Id id : {6, 8, 9}) r.verified(id, 80);
    a = r.admit(10, "10.0.0.5", 90);
    EXPECT_EQ(a.evict, std::vector<ConnectionRegistry::Id>{2});
    a = r.admit(11, "10.0.0.5", 91);
    EXPECT_EQ(a.evict, std::vector<ConnectionRegistry::Id>{10});
    r.verified(11, 92);
    a = r.admit(12, "10.0.0.6", 93);
    EXPECT_EQ(a.evict, std::vector<ConnectionRegistry::Id>{1}) << "idle longest since its last verified request";
}

TEST(ConnectionRegistry, SilentUnverifiedConnectionsExpireAndOthersStay) {
    ConnectionRegistry r(ConnectionLimits{10, 10});
    const double t = 1000;
    r.admit(1, "a", t);  // silent stranger
    r.admit(2, "a", t);  // paired phone, silent as long
    r.verified(2, t);
    r.admit(3, "a", t);  // waiting on the user
    r.pairing(3, true);
    r.admit(4, "a", t);  // stranger that keeps talking
    r.heard(4, t + 250);
    const double limit = ConnectionRegistry::kUnverifiedIdleSeconds;
    EXPECT_TRUE(r.idle(t + limit - 0.5).empty());
    EXPECT_EQ(r.idle(t + limit), std::vector<ConnectionRegistry::Id>{1});
    r.remove(1);
    EXPECT_TRUE(r.idle(t + limit + 200).empty());
    EXPECT_EQ(r.idle(t + limit + 250), std::vector<ConnectionRegistry::Id>{4});
    EXPECT_EQ(r.countFor("a"), 3u);
}

TEST(PairRateLimiter, AHostMayReplaceAnothersRequestAFewTimesThenOnceEveryFewSeconds) {
    PairRateLimiter limiter;
    const double t = 500;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("10.0.0.9", t + i * 0.1)) << i;
    EXPECT_FALSE(limiter.allow("10.0.0.9", t + 1));
    EXPECT_FALSE(limiter.allow("10.0.0.9", t + 9));
    // Its own request again, or one while nothing waits, is always heard (and spends all the same).
    EXPECT_TRUE(limiter.allow("10.0.0.9", t + 9.5, false));
    // Another host is not held back by the first.
    EXPECT_TRUE(limiter.allow("10.0.0.1", t + 9));
    // A request about once a second: one of every ten gets through.
    int allowed = 0;
    for (int s = 10; s < 110; ++s) allowed += limiter.allow("10.0.0.9", t + s) ? 1 : 0;
    EXPECT_GE(allowed, 9);
    EXPECT_LE(allowed, 11);
    // Asking while nothing waits spends the allowance too: a flood first, then the owner's request,
    // and the flooder cannot replace it at once.
    PairRateLimiter fresh;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(fresh.allow("10.0.0.66", t + i, false)) << i;
    EXPECT_TRUE(fresh.allow("10.0.0.5", t + 5.5));
    EXPECT_FALSE(fresh.allow("10.0.0.66", t + 6));
}

TEST(PairMutes, AnAddressAskingAgainBeforeItsCodeCouldBeReadIsMutedAfterAFew) {
    using State = PairMutes::State;
    const double t = 1000;
    // One request every 0.9 s: the fifth in the streak mutes the address, for ten minutes.
    {
        PairMutes mutes;
        for (int i = 0; i < PairMutes::kQuickRequestsToMute - 1; ++i) {
            EXPECT_EQ(mutes.state("10.0.0.66", t + i * 0.9), State::Heard) << i;
            EXPECT_FALSE(mutes.shown("10.0.0.66", t + i * 0.9)) << i;
        }
        const double fifth = t + (PairMutes::kQuickRequestsToMute - 1) * 0.9;
        EXPECT_TRUE(mutes.shown("10.0.0.66", fifth));
        EXPECT_EQ(mutes.state("10.0.0.66", fifth), State::Muted);
        EXPECT_EQ(mutes.state("10.0.0.66", fifth + PairMutes::kMuteSeconds - 0.01), State::Muted);
        EXPECT_EQ(mutes.state("10.0.0.66", fifth + PairMutes::kMuteSeconds), State::Heard);
        EXPECT_EQ(mutes.state("10.0.0.5", fifth), State::Heard) << "another address is not touched";
        // Afterwards it starts from nothing: the streak was spent on the mute.
        EXPECT_FALSE(mutes.shown("10.0.0.66", fifth + PairMutes::kMuteSeconds));
    }
    // A phone whose owner takes a while, or that asks now and then: never muted.
    {
        PairMutes mutes;
        for (int i = 0; i < 20; ++i) {
            EXPECT_FALSE(mutes.shown("10.0.0.7", t + i * PairMutes::kQuickSeconds)) << i;
        }
        // Streaks of four with a pause between them never add up.
        for (int round = 0; round < 3; ++round) {
            const double start = t + 500 + round * 60;
            for (int i = 0; i < PairMutes::kQuickRequestsToMute - 1; ++i) {
                EXPECT_FALSE(mutes.shown("10.0.0.7", start + i)) << round << " " << i;
            }
        }
        EXPECT_EQ(mutes.state("10.0.0.7", t + 800), State::Heard);
        // Phones paired one after another from one address: each approval ends the streak.
        for (int i = 0; i < 3 * PairMutes::kQuickRequestsToMute; ++i) {
            EXPECT_FALSE(mutes.shown("10.0.0.8", t + i)) << i;
            mutes.approved("10.0.0.8");
        }
    }
    // Blocked by the owner: an hour, and a mute in that hour never shortens it.
    {
        PairMutes mutes;
        mutes.block("10.0.0.9", t);
        EXPECT_EQ(mutes.state("10.0.0.9", t + 1), State::Blocked);
        for (int i = 0; i < PairMutes::kQuickRequestsToMute; ++i) mutes.shown("10.0.0.9", t + 2 + i * 0.5);
        EXPECT_EQ(mutes.state("10.0.0.9", t + PairMutes::kBlockSeconds - 0.01), State::Blocked);
        EXPECT_EQ(mutes.state("10.0.0.9", t + PairMutes::kBlockSeconds), State::Heard);
    }
}

TEST(StrangerBudget, StrangersAreServedInTurnAtTheBudgetsRateOnceTheBurstIsSpent) {
    StrangerBudget budget(100, 3);  // 100 a second after a burst of 3
    const double t = 50;
    // The burst; the message that overdraws it is still taken, then its connection waits.
    EXPECT_TRUE(budget.spend(1, t));
    EXPECT_TRUE(budget.spend(1, t));
    EXPECT_TRUE(budget.spend(1, t));
    EXPECT_FALSE(budget.spend(1, t));
    EXPECT_FALSE(budget.spend(2, t));
    EXPECT_FALSE(budget.spend(3, t));
    EXPECT_EQ(budget.waiting(), 3u);
    // Debt first: three messages were taken on credit, so 30 ms pass before anyone's turn.
    EXPECT_TRUE(budget.due(t + 0.025).empty());
    EXPECT_EQ(budget.due(t + 0.041), std::vector<StrangerBudget::Id>{1});
    // Its turn was paid for: a second look at once lets nobody else go.
    EXPECT_TRUE(budget.due(t + 0.041).empty());
    // Its message costs nothing more, but others wait, so it goes back behind them; so does one
    // that comes now.
    EXPECT_FALSE(budget.spend(1, t + 0.042));
    EXPECT_FALSE(budget.spend(4, t + 0.1));
    // Never more than the burst at once, however long the wait.
    EXPECT_EQ(budget.due(t + 0.2), (std::vector<StrangerBudget::Id>{2, 3, 1}));
    EXPECT_EQ(budget.due(t + 0.3), std::vector<StrangerBudget::Id>{4});
    EXPECT_FALSE(budget.anyWaiting());
    // With nobody in line and money left, a stranger goes on reading.
    EXPECT_TRUE(budget.spend(2, t + 0.3));
    EXPECT_TRUE(budget.spend(5, t + 0.3));
    EXPECT_TRUE(budget.spend(5, t + 0.3));
    EXPECT_FALSE(budget.spend(5, t + 0.3));
}

TEST(StrangerBudget, OneLookLetsOnlyAFewGoAndTheClosedLeaveTheLine) {
    StrangerBudget budget(1000, 100);
    const double t = 10;
    for (StrangerBudget::Id id = 1; id <= 140; ++id) EXPECT_EQ(budget.spend(id, t), id <= 100) << id;
    EXPECT_EQ(budget.waiting(), 40u);
    budget.forget(107);
    budget.forget(107);
    budget.forget(99);  // never waited
    EXPECT_EQ(budget.waiting(), 39u);
    // Plenty has refilled by now, and still only a few go at one look, in the order they came.
    const auto first = budget.due(t + 5);
    ASSERT_EQ(first.size(), StrangerBudget::kMostPerTick);
    EXPECT_EQ(first.front(), 101u);
    const auto second = budget.due(t + 5);
    EXPECT_EQ(std::count(second.begin(), second.end(), 107u), 0);
    EXPECT_EQ(budget.waiting(), 39u - first.size() - second.size());
}

TEST(SendLimits, AConnectionIsReadOnlyWhileWhatWaitsStaysWithinTheCaps) {
    const std::size_t per = SendLimits::kPerConnection;
    const std::size_t total = SendLimits::kTotal;
    const struct {
        std::size_t own;
        std::size_t all;
        bool read;
    } table[] = {
        {0, 0, true},         {per, per, true},        {per + 1, per + 1, false},
        {0, total * 4, true},  // nothing of its own waits: others' backlog does not stop it
        {100, total, true},   {100, total + 1, false},
    };
    for (const auto& row : table)
        EXPECT_EQ(SendLimits::mayRead(row.own, row.all), row.read) << row.own << "/" << row.all;
}

}  // namespace
}  // namespace kestrovane
