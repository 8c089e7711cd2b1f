#include "server/state_pushes.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "pairing/pair_crypto.h"
#include "protocol/error_texts.h"
#include "server/connection_limits.h"

namespace kestrovane {
namespace {

// A server queue without time: timers wait in a list until the test runs them, and the state is
// whatever the test last made it.
struct Fixture {
    std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    std::string state = R"({"ok":true,"state":{"volume":10}})";
    bool slowState = false;
    std::vector<std::function<void(std::string)>> stateWaiting;
    int statesWritten = 0;
    std::set<std::string> paired{"phone-a", "phone-b"};
    std::map<std::uint64_t, std::size_t> queued{{1, 0}, {2, 0}, {3, 0}};
    std::vector<std::pair<std::uint64_t, Envelope>> sent;
    std::vector<std::uint64_t> closed;

    StatePushes pushes{StatePushes::Dependencies{
        [this](std::chrono::milliseconds delay, std::function<void()> work) {
            timers.emplace_back(delay, std::move(work));
        },
        [this](std::function<void(std::string)> done) {
            ++statesWritten;
            if (slowState) {
                stateWaiting.push_back(std::move(done));
            } else {
                done(state);
            }
        },
        [this](const std::string& id) { return paired.contains(id); },
        [this](std::uint64_t id) -> std::optional<std::size_t> {
            const auto it = queued.find(id);
            if (it == queued.end()) return std::nullopt;
            return it->second;
        },
        [this](std::uint64_t id, const Envelope& e) { sent.emplace_back(id, e); },
        [this](std::uint64_t id) {
            closed.push_back(id);
            queued.erase(id);
            pushes.forget(id);
        },
    }};

    // Runs the timers that are due now (not the ones they set).
    void tick() {
        auto due = std::move(timers);
        timers.clear();
        for (auto& [delay, work] : due) {
            EXPECT_EQ(delay, StatePushes::kInterval);
            work();
        }
    }

    std::vector<Envelope> sentTo(std::uint64_t id) const {
        std::vector<Envelope> out;
        for (const auto& [to, e] : sent)
            if (to == id) out.push_back(e);
        return out;
    }
};

const Bytes kKeyA(32, 0x11);
const Bytes kKeyA2(32, 0x12);
const Bytes kKeyB(32, 0x22);

bool signedBy(const Bytes& key, const Envelope& e) {
    return e.type == "push" && e.id && e.body && PairCrypto::verify(key, {"push", *e.id, *e.body}, e.mac);
}

TEST(StatePushes, aBurstOfChangesEndsInOnePushOfTheLatestStatePerLook) {
    Fixture f;
    f.pushes.watch(1, "phone-a", kKeyA);
    ASSERT_EQ(f.timers.size(), 1u);
    f.tick();
    ASSERT_EQ(f.sentTo(1).size(), 1u);

    // Fifty changes between two looks: one push, with the last of them.
    for (int i = 0; i < 50; ++i) {
        f.state = R"({"ok":true,"state":{"volume":)" + std::to_string(i) + "}}";
        f.pushes.watch(1, "phone-a", kKeyA);  // asking again changes nothing
    }
    EXPECT_EQ(f.timers.size(), 1u);
    f.tick();
    const auto pushes = f.sentTo(1);
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(*pushes[1].body, R"({"ok":true,"state":{"volume":49}})");
    EXPECT_TRUE(signedBy(kKeyA, pushes[1]));
    // Ids count up, so the page can refuse an old push sent again.
    EXPECT_EQ(*pushes[0].id, "1");
    EXPECT_EQ(*pushes[1].id, "2");

    // Nothing changed: the look sends nothing, and keeps looking.
    f.tick();
    f.tick();
    EXPECT_EQ(f.sentTo(1).size(), 2u);
    EXPECT_EQ(f.timers.size(), 1u);
}

TEST(StatePushes, onlyConnectionsThatAskedArePushedToAndNothingRunsWithoutThem) {
    Fixture f;
    // A signed request that did not ask: nothing is scheduled, nothing is ever sent.
    f.pushes.signedWith(2, "phone-b", kKeyB);
    EXPECT_FALSE(f.pushes.looking());
    EXPECT_TRUE(f.timers.empty());

    f.pushes.watch(1, "phone-a", kKeyA);
    f.tick();
    f.state = "{\"changed\":1}";
    f.tick();
    EXPECT_EQ(f.sentTo(1).size(), 2u);
    EXPECT_TRUE(f.sentTo(2).empty());

    // The watcher leaves: the looks stop after the one already set.
    f.pushes.forget(1);
    f.tick();
    EXPECT_FALSE(f.pushes.looking());
    EXPECT_TRUE(f.timers.empty());
    EXPECT_EQ(f.statesWritten, 2);
}

TEST(StatePushes, pushesAreSignedWithTheKeyThePhoneUsedLastOnItsConnection) {
    Fixture f;
    f.pushes.watch(1, "phone-a", kKeyA);
    f.pushes.watch(2, "phone-b", kKeyB);
    f.tick();
    EXPECT_TRUE(signedBy(kKeyA, f.sentTo(1).back()));
    EXPECT_TRUE(signedBy(kKeyB, f.sentTo(2).back()));

    // The phone moved to its next key on connection 1; connection 2 keeps its own.
    f.pushes.signedWith(1, "phone-a", kKeyA2);
    f.state = "{\"v\":2}";
    f.tick();
    EXPECT_TRUE(signedBy(kKeyA2, f.sentTo(1).back()));
    EXPECT_FALSE(signedBy(kKeyA, f.sentTo(1).back()));
    EXPECT_TRUE(signedBy(kKeyB, f.sentTo(2).back()));
    // A push is not a reply: its signature never holds for a "res" of the same id and text.
    const Envelope last = f.sentTo(1).back();
    EXPECT_FALSE(PairCrypto::verify(kKeyA2, {"res", *last.id, *last.body}, last.mac));
}

TEST(StatePushes, aConnectionBeyondTheSendCapIsPassedOverUntilItDrains) {
    Fixture f;
    f.pushes.watch(1, "phone-a", kKeyA);
    f.pushes.watch(2, "phone-b", kKeyB);
    f.tick();
    f.queued[2] = SendLimits::kPerConnection + 1;
    for (int look = 0; look < 5; ++look) {
        f.state = "{\"v\":" + std::to_string(look) + "}";
        f.tick();
    }
    EXPECT_EQ(f.sentTo(1).size(), 6u);
    EXPECT_EQ(f.sentTo(2).size(), 1u);

    // Drained: the next look brings it the latest state, once.
    f.queued[2] = 0;
    f.tick();
    f.tick();
    ASSERT_EQ(f.sentTo(2).size(), 2u);
    EXPECT_EQ(*f.sentTo(2).back().body, "{\"v\":4}");
    // Exactly at the cap is still taken.
    f.queued[1] = SendLimits::kPerConnection;
    f.state = "{\"v\":5}";
    f.tick();
    EXPECT_EQ(*f.sentTo(1).back().body, "{\"v\":5}");
}

TEST(StatePushes, aSlowStateIsWaitedForAndNoOtherIsAskedMeanwhile) {
    Fixture f;
    f.slowState = true;
    f.pushes.watch(1, "phone-a", kKeyA);
    f.tick();
    EXPECT_EQ(f.statesWritten, 1);
    EXPECT_TRUE(f.timers.empty());  // the next look waits for this state
    f.pushes.watch(2, "phone-b", kKeyB);
    f.tick();
    f.tick();
    EXPECT_EQ(f.statesWritten, 1);

    auto done = std::move(f.stateWaiting.front());
    f.stateWaiting.clear();
    done("{\"late\":true}");
    EXPECT_EQ(f.sentTo(1).size(), 1u);
    EXPECT_EQ(f.sentTo(2).size(), 1u);
    EXPECT_EQ(f.timers.size(), 1u);
}

TEST(StatePushes, aRemovedPhoneIsToldToPairAgainAndItsConnectionClosedOnceTheNoticeLeft) {
    Fixture f;
    f.pushes.watch(1, "phone-a", kKeyA);
    f.pushes.watch(2, "phone-b", kKeyB);
    f.tick();
    f.sent.clear();

    f.paired.erase("phone-a");
    f.queued[1] = 80;  // the notice waits to be written
    f.tick();
    ASSERT_EQ(f.sentTo(1).size(), 1u);
    const Envelope notice = f.sentTo(1).front();
    EXPECT_EQ(notice.type, "error");
    EXPECT_EQ(notice.message, std::string(ErrorText::kPairAgain));
    EXPECT_FALSE(notice.id.has_value());
    EXPECT_TRUE(f.closed.empty());

    // Later states go to the other phone only; the connection closes once its queue is empty.
    f.state = "{\"v\":2}";
    f.tick();
    EXPECT_TRUE(f.closed.empty());
    f.queued[1] = 0;
    f.tick();
    EXPECT_EQ(f.closed, std::vector<std::uint64_t>{1});
    EXPECT_EQ(f.sentTo(1).size(), 1u);
    EXPECT_EQ(f.sentTo(2).size(), 1u);
    EXPECT_EQ(f.pushes.watching(), 1u);
}

TEST(StatePushes, aRemovedPhoneWhoseConnectionNeverDrainsIsClosedAfterAFewLooks) {
    Fixture f;
    f.pushes.watch(1, "phone-a", kKeyA);
    f.tick();
    f.paired.clear();
    f.queued[1] = SendLimits::kPerConnection * 2;
    f.tick();
    for (int look = 0; look < StatePushes::kClosingLooks && f.closed.empty(); ++look) f.tick();
    EXPECT_EQ(f.closed, std::vector<std::uint64_t>{1});
    f.tick();
    EXPECT_FALSE(f.pushes.looking());
}

TEST(StatePushes, aConnectionThatWentIsForgotten) {
    Fixture f;
    f.pushes.watch(3, "phone-a", kKeyA);
    f.queued.erase(3);
    f.tick();
    EXPECT_TRUE(f.sent.empty());
    EXPECT_EQ(f.pushes.watching(), 0u);
    f.tick();
    EXPECT_FALSE(f.pushes.looking());
}

}  // namespace
}  // namespace kestrovane
