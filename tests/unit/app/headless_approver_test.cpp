// The terminal's pairing answers: which request a typed line decides, and what the terminal says.

#include "app/headless_approver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/asio_queue.h"
#include "server/shown_text.h"
#include "support/fakes.h"

namespace kestrovane {
namespace {

// A server that is never started: the test plays the main queue and sets the pending pair itself,
// as the handshake would.
struct Terminal {
    explicit Terminal(Language language = Language::English)
        : main("main", AsioQueue::Mode::OwnThread),
          server(
              {0, false, "127.0.0.1"}, main, nullptr, [] { return std::string("MAC"); },
              [] { return std::string("Study"); }),
          approver(server, main, clock, language) {}
    ~Terminal() {
        main.sync([this] { main.stop(); });
    }

    void request(const std::string& id, const std::string& name, const std::string& code,
                 const std::string& from = "192.0.2.10") {
        Server::PendingPair p;
        p.id = id;
        p.deviceName = name;
        p.code = code;
        p.from = from;
        p.decide = [this, id](bool approve) {
            decisions.emplace_back(id, approve);
            server.mutablePublished().pendingPair.reset();
            approver.pendingChanged();
        };
        p.refuseAndBlock = [this, id] {
            blocked.push_back(id);
            server.mutablePublished().pendingPair.reset();
            approver.pendingChanged();
        };
        server.mutablePublished().pendingPair = p;
        approver.show();
    }
    // What the terminal printed while `f` ran.
    template <typename F>
    std::string printed(F f) {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }

    test::FakeClock clock{100};
    AsioQueue main;
    Server server;
    HeadlessApprover approver;
    std::vector<std::pair<std::string, bool>> decisions;
    std::vector<std::string> blocked;
};

using Decisions = std::vector<std::pair<std::string, bool>>;

TEST(HeadlessApprover, ALineCountsOnlyOnceTheRequestHasStoodASecond) {
    Terminal t;
    std::string shown = t.printed([&] { t.request("A", "Owner", "123456"); });
    EXPECT_NE(shown.find("pair: code 123 456 from 192.0.2.10"), std::string::npos) << shown;
    EXPECT_NE(shown.find("「Owner」 wants to connect"), std::string::npos) << shown;

    // Typed 0.4 s after the prompt: nothing decided, the prompt again.
    shown = t.printed([&] { t.approver.answer("y", 100.4); });
    EXPECT_TRUE(t.decisions.empty());
    EXPECT_NE(shown.find("nothing was decided"), std::string::npos) << shown;
    EXPECT_NE(shown.find("code 123 456"), std::string::npos) << shown;

    t.approver.answer("y", 101.0);
    EXPECT_EQ(t.decisions, (Decisions{{"A", true}}));
}

TEST(HeadlessApprover, ALineReadBeforeAReplacementNeverReachesTheNewRequest) {
    Terminal t;
    t.request("A", "Owner", "123456", "192.0.2.5");
    // The stranger's request replaces it at 101.2; the owner's "y" was read at 101.1 but reaches
    // the main queue after, and later lines within B's first second count neither.
    t.clock.set(101.2);
    const std::string shown = t.printed([&] { t.request("B", "Stranger", "999999", "192.0.2.66"); });
    EXPECT_NE(shown.find("the request of 「Owner」 was replaced by a newer one"), std::string::npos) << shown;
    t.approver.answer("y", 101.1);
    t.approver.answer("y", 102.0);
    // A refusal read before B appeared was the owner's, for A: it does not refuse the stranger's.
    t.approver.answer("n", 101.15);
    EXPECT_TRUE(t.decisions.empty());
    t.approver.answer("n", 102.2);
    EXPECT_EQ(t.decisions, (Decisions{{"B", false}}));
}

// Under a flood from one address the owner can always refuse: a refusal is never too hasty, and
// one typed for a request that its own address has just replaced refuses the new one.
TEST(HeadlessApprover, ARefusalCountsAtOnceAndFollowsItsAddress) {
    Terminal t;
    t.request("A1", "Flood", "111111", "192.0.2.66");
    t.approver.answer("n", 100.05);
    EXPECT_EQ(t.decisions, (Decisions{{"A1", false}}));

    t.decisions.clear();
    t.clock.set(100.9);
    t.request("A2", "Flood", "222222", "192.0.2.66");
    // Typed while A2 was on screen for 0.1 s; then A3 replaced it before the line got through.
    t.clock.set(101.8);
    t.request("A3", "Flood", "333333", "192.0.2.66");
    t.approver.answer("no", 101.0);
    EXPECT_EQ(t.decisions, (Decisions{{"A3", false}}));

    // "b" refuses and blocks, at once as well.
    t.decisions.clear();
    t.clock.set(102.7);
    t.request("A4", "Flood", "444444", "192.0.2.66");
    const std::string shown = t.printed([&] { t.approver.answer("b", 102.75); });
    EXPECT_EQ(t.blocked, std::vector<std::string>{"A4"});
    EXPECT_TRUE(t.decisions.empty());
    EXPECT_NE(shown.find("requests from 192.0.2.66 are refused for an hour"), std::string::npos) << shown;
}

// A stray Enter or a typo must not refuse a request the owner meant to approve: it asks again.
TEST(HeadlessApprover, AnEmptyOrUnknownLineAsksAgainAndDecidesNothing) {
    Terminal t;
    t.request("A", "Owner", "123456");
    for (const std::string line : {"", "   ", "maybe", "yy"}) {
        const std::string shown = t.printed([&] { t.approver.answer(line, 102); });
        EXPECT_NE(shown.find("answer y (approve), n (refuse) or b"), std::string::npos) << "[" << line << "] " << shown;
        EXPECT_NE(shown.find("code 123 456"), std::string::npos) << shown;
    }
    EXPECT_TRUE(t.decisions.empty());
    EXPECT_TRUE(t.blocked.empty());
    t.approver.answer(" N ", 102.5);
    EXPECT_EQ(t.decisions, (Decisions{{"A", false}}));
}

TEST(HeadlessApprover, ALineWhileNothingWaitsIsDroppedNotKept) {
    Terminal t;
    std::string shown = t.printed([&] { t.approver.answer("y", 100); });
    EXPECT_NE(shown.find("no request is waiting; the answer was discarded"), std::string::npos) << shown;
    t.clock.set(100.5);
    t.request("A", "Later", "111222");
    t.clock.set(105);
    // Nothing was carried over: only a line read now decides.
    EXPECT_TRUE(t.decisions.empty());
    t.approver.answer("yes", 105);
    EXPECT_EQ(t.decisions, (Decisions{{"A", true}}));
}

TEST(HeadlessApprover, AWithdrawnRequestIsReportedAndCannotBeAnswered) {
    Terminal t;
    t.request("A", "Leaving", "123456");
    std::string shown = t.printed([&] {
        t.server.mutablePublished().pendingPair.reset();
        t.approver.pendingChanged();
    });
    EXPECT_NE(shown.find("「Leaving」 closed its connection; its request was withdrawn"), std::string::npos) << shown;
    t.approver.answer("y", 110);
    EXPECT_TRUE(t.decisions.empty());
    // After a decision of ours, its disappearance is no withdrawal.
    t.clock.set(120);
    t.request("B", "Staying", "654321");
    shown = t.printed([&] { t.approver.answer("y", 121.5); });
    EXPECT_EQ(t.decisions, (Decisions{{"B", true}}));
    EXPECT_EQ(shown.find("withdrawn"), std::string::npos) << shown;
}

// The code leads the line and the name ends it, cut short: whatever a name holds, it can neither
// push the code off the line nor begin a prompt of its own on an 80-column terminal.
TEST(HeadlessApprover, APromptBeginsWithTheCodeAndEndsWithTheNameCutShort) {
    const std::string padding(70, ' ');
    const std::string imitation = "x」が接続を求めています" + padding + "pair: code 111 111 (y/n)";
    const std::string wide = "あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほ";
    struct Variant {
        Language language;
        const char* begins;
        const char* ends;
    };
    const Variant languages[] = {
        {Language::English, "pair: code 123 456 from 192.0.2.66 (", "」 wants to connect"},
        {Language::Japanese, "pair: 番号 123 456（192.0.2.66 から） ", "」が接続を求めています"},
    };
    for (const auto& [language, begins, ends] : languages) {
        for (const std::string& name : {std::string("x\r\x1b[2K\ncode 111 111\xE2\x80\xAE"), imitation, wide}) {
            Server::PendingPair p;
            p.id = "A";
            p.deviceName = name;
            p.code = "123456";
            p.from = "192.0.2.66";
            const std::string line = HeadlessApprover::promptLine(p, language);
            EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
            EXPECT_EQ(line.rfind(begins, 0), 0u) << line;
            const std::string shownName = shownText(name, HeadlessApprover::kNameCharacters);
            EXPECT_NE(line.find("「" + shownName + ends), std::string::npos) << line;
            EXPECT_EQ(line.size() - line.rfind(ends), std::string(ends).size()) << "the name ends the line: " << line;
            EXPECT_EQ(line.find("pair:", 1), std::string::npos) << "the imitation was cut before it began: " << line;
        }
    }
}

// Under a Japanese locale the terminal speaks Japanese throughout, the window's own request text
// included as it is; the answers stay the same letters.
TEST(HeadlessApprover, AJapaneseTerminalSpeaksJapanese) {
    Terminal t(Language::Japanese);
    std::string shown = t.printed([&] { t.request("A", "Owner", "123456"); });
    EXPECT_NE(shown.find("pair: 番号 123 456（192.0.2.10 から） 電話に同じ番号が出ていれば y: 許可"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("「Owner」が接続を求めています"), std::string::npos) << shown;
    shown = t.printed([&] { t.approver.answer("y", 100.4); });
    EXPECT_NE(shown.find("何も決めていません"), std::string::npos) << shown;
    shown = t.printed([&] { t.approver.answer("yes", 101.5); });
    EXPECT_EQ(t.decisions, (Decisions{{"A", true}}));
    EXPECT_NE(shown.find("pair: 許可しました"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("approved"), std::string::npos) << shown;
}

}  // namespace
}  // namespace kestrovane
