#include "ddc/ddc_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ddc/ddc_display.h"
#include "scripted_transport.h"

namespace kestrovane::test {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

// ---- the pace learner ----

// The pauses a learner goes through when every answer is right, until it stops stepping down.
std::vector<std::uint32_t> descent(PaceLearner& learner) {
    std::vector<std::uint32_t> seen{learner.current()};
    for (int i = 0; i < 1000 && !learner.settled(); ++i) {
        if (learner.good(learner.current())) seen.push_back(learner.current());
    }
    return seen;
}

TEST(PaceLearner, StepsDownAQuarterAfterEachRunAndStopsAtTheFloor) {
    PaceLearner learner(50'000);
    for (int i = 0; i < PaceLearner::kFirstRun - 1; ++i) EXPECT_FALSE(learner.good(50'000));
    EXPECT_TRUE(learner.good(50'000));
    EXPECT_EQ(learner.current(), 37'500u);
    EXPECT_THAT(descent(learner),
                ElementsAre(37'500u, 28'125u, 21'094u, 15'821u, 11'866u, 8'900u, 6'675u, 5'007u, PaceLearner::kFloor));
    // Answers after another pause than the current one (a retry, say) teach nothing.
    PaceLearner other(50'000);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(other.good(40'000));
    EXPECT_EQ(other.current(), 50'000u);
}

TEST(PaceLearner, AFailureGoesBackToNominalAndTheNextDescentIsSlowerAndStopsAboveIt) {
    PaceLearner learner(50'000);
    learner.restore(8'900, 0, PaceLearner::kFirstRun);
    EXPECT_TRUE(learner.failed(8'900));
    EXPECT_EQ(learner.current(), 50'000u);
    EXPECT_EQ(learner.failedAt(), 8'900u);
    EXPECT_EQ(learner.run(), 2 * PaceLearner::kFirstRun);
    // Twice the run per step now.
    for (int i = 0; i < 2 * PaceLearner::kFirstRun - 1; ++i) EXPECT_FALSE(learner.good(50'000));
    EXPECT_TRUE(learner.good(50'000));
    const auto steps = descent(learner);
    // Never below a quarter above the pause that failed.
    EXPECT_EQ(steps.back(), 8'900u + 8'900u / 4);
}

TEST(PaceLearner, AFailureAtOrAboveNominalClimbsUpToTheCeiling) {
    PaceLearner learner(50'000);
    const std::uint32_t expected[] = {75'000, 112'500, 168'750, PaceLearner::kCeiling, PaceLearner::kCeiling};
    for (std::uint32_t e : expected) {
        learner.failed(learner.current());
        EXPECT_EQ(learner.current(), e);
    }
    EXPECT_EQ(learner.run(), PaceLearner::kLongestRun);
}

// ---- the link ----

TEST(DDCLink, FixedPaceIsNominalWhateverHappens) {
    DDCLink link(DDCLink::Pace::fixed);
    for (int i = 0; i < 200; ++i) {
        link.replyGood(link.replyWait());
        link.writeGood(link.writePause());
    }
    link.replyFailed(50'000, ReplyFault::badChecksum);
    EXPECT_EQ(link.replyWait(), 50'000u);
    EXPECT_EQ(link.writePause(), 50'000u);
    EXPECT_EQ(link.retryPause(), 50'000u);
    EXPECT_FALSE(link.wantsReadBack(0x10));
    EXPECT_EQ(link.faults().badChecksum, 1u);
}

TEST(DDCLink, ChecksumStyles) {
    struct Reply {
        bool standard, variant, repeated, accepted;
    };
    struct Row {
        const char* what;
        std::vector<Reply> replies;
        ChecksumStyle after;
    } rows[] = {
        {"standard replies are taken at once and become the rule",
         {{true, false, false, true}, {true, false, false, true}},
         ChecksumStyle::standard},
        {"a variant reply needs a repeat until it has been seen twice, then is taken at once",
         {{false, true, false, false},
          {false, true, true, true},
          {false, true, false, false},
          {false, true, true, true},
          {false, true, false, true}},
         ChecksumStyle::variant},
        {"replies failing both checks count only repeated, and three such turn the check off",
         {{false, false, false, false},
          {false, false, true, true},
          {false, false, true, true},
          {false, false, true, true},
          {false, false, false, true}},
         ChecksumStyle::unchecked},
        {"a standard reply in between starts the count again",
         {{false, false, true, true},
          {false, false, true, true},
          {true, false, false, true},
          {false, false, true, true}},
         ChecksumStyle::unknown},
    };
    for (const auto& row : rows) {
        DDCLink link(DDCLink::Pace::learned);
        int n = 0;
        for (const Reply& r : row.replies)
            EXPECT_EQ(link.acceptReply(r.standard, r.variant, r.repeated), r.accepted) << row.what << ", reply " << n++;
        EXPECT_EQ(link.checksums(), row.after) << row.what;
    }

    // Once a monitor is known to use one checksum, the other one is a corrupted reply.
    DDCLink standard(DDCLink::Pace::learned);
    standard.acceptReply(true, false, false);
    standard.acceptReply(true, false, false);
    EXPECT_FALSE(standard.acceptReply(false, true, true));
    EXPECT_FALSE(standard.acceptReply(false, false, true));
}

TEST(DDCLink, UncheckedMonitorsStayAtTheFixedPace) {
    DDCLink link(DDCLink::Pace::learned);
    link.acceptReply(false, false, false);
    for (int i = 0; i < 3; ++i) link.acceptReply(false, false, true);
    ASSERT_EQ(link.checksums(), ChecksumStyle::unchecked);
    // Without a checksum a reply fetched too early cannot be told from a right one.
    for (int i = 0; i < 100; ++i) link.replyGood(link.replyWait());
    EXPECT_EQ(link.replyWait(), DDCLink::kFixedReplyWait);
}

TEST(DDCLink, SavedStateComesBackAndDamagedTextChangesNothing) {
    DDCLink link(DDCLink::Pace::learned);
    link.acceptReply(false, true, true);
    link.acceptReply(false, true, true);
    for (int i = 0; i < 12; ++i) link.replyGood(link.replyWait());
    link.writeFailed(link.writePause());
    ASSERT_TRUE(link.takeChanged());
    EXPECT_FALSE(link.takeChanged());
    const std::string saved = link.save();

    DDCLink back(DDCLink::Pace::learned);
    ASSERT_TRUE(back.restore(saved)) << saved;
    EXPECT_EQ(back.replyWait(), link.replyWait());
    EXPECT_EQ(back.writePause(), 75'000u);
    EXPECT_EQ(back.write().run(), link.write().run());
    EXPECT_EQ(back.checksums(), ChecksumStyle::variant);
    EXPECT_EQ(back.save(), saved);

    for (const char* bad :
         {"", "[]", "{\"reply\":[1,2],\"write\":[1,2,3]}", "{\"reply\":[1,2,3]}",
          "{\"reply\":[1,2,\"3\"],\"write\":[1,2,3]}", "{\"reply\":[1,2,3],\"write\":[1,2,3],\"checksum\":7}"}) {
        DDCLink fresh(DDCLink::Pace::learned);
        EXPECT_FALSE(fresh.restore(bad)) << bad;
        EXPECT_EQ(fresh.replyWait(), DDCLink::kFixedReplyWait) << bad;
    }
    // Out-of-range pauses from an edited file are brought back between the floor and the ceiling.
    DDCLink edited(DDCLink::Pace::learned);
    ASSERT_TRUE(edited.restore(R"({"reply":[1,0,4],"write":[99999999,0,4]})"));
    EXPECT_EQ(edited.replyWait(), PaceLearner::kFloor);
    EXPECT_EQ(edited.writePause(), PaceLearner::kCeiling);
}

TEST(DDCLink, NotAnsweringAfterTwoSilentTransactionsUntilOneIsAnswered) {
    DDCLink link(DDCLink::Pace::learned);
    link.restore(R"({"reply":[20000,0,4],"write":[20000,0,4]})");
    link.beginTransaction();
    link.transactionUnanswered();
    EXPECT_TRUE(link.answering());
    link.beginTransaction();
    link.transactionUnanswered();
    EXPECT_FALSE(link.answering());
    // Silence taught nothing about the pace, except that a shortened one is not to be trusted.
    EXPECT_EQ(link.replyWait(), DDCLink::kFixedReplyWait);
    // Asked again (a refresh) and still silent: still marked.
    link.beginTransaction();
    link.transactionUnanswered();
    EXPECT_FALSE(link.answering());
    link.beginTransaction();
    link.transactionAnswered();
    EXPECT_TRUE(link.answering());
    // Counted afresh after an answer: one silent transaction is not enough again.
    link.beginTransaction();
    link.transactionUnanswered();
    EXPECT_TRUE(link.answering());
}

// ---- checksums at the byte level ----

Bytes vcpReply(int code, int cur, int max, std::uint8_t host = 0x50) {
    Bytes b{0x6E,
            0x88,
            0x02,
            0x00,
            static_cast<std::uint8_t>(code),
            0x00,
            static_cast<std::uint8_t>(max >> 8),
            static_cast<std::uint8_t>(max),
            static_cast<std::uint8_t>(cur >> 8),
            static_cast<std::uint8_t>(cur)};
    b.push_back(DDCDisplay::replyChecksum(host, 0x88, b.data() + 2, 8));
    return b;
}

struct Checked : ::testing::Test {
    Trace trace;
    TraceSleeper sleeper{trace};
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>(trace);
    DDCDisplay display{DisplayInfo{"m", "M", 0, 0, 0}, transport, sleeper};
};

TEST_F(Checked, ACorruptedReplyIsRetriedAndNeverBecomesAValue) {
    Bytes corrupted = vcpReply(0x10, 50, 100);
    corrupted[9] ^= 0x08;  // 50 would read as 58
    transport->answer(corrupted);
    transport->answer(vcpReply(0x10, 50, 100));
    const auto r = display.get(0x10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.reading.cur, 50);
    EXPECT_EQ(display.link().faults().badChecksum, 1u);

    // Corrupted every time, each time differently: no value at all.
    for (std::uint8_t mask : {0x02, 0x04, 0x08, 0x10}) {
        Bytes b = vcpReply(0x10, 50, 100);
        b[9] ^= mask;
        transport->answer(b);
    }
    EXPECT_EQ(display.get(0x10).error, VCPError::noReply);
    EXPECT_EQ(display.link().faults().badChecksum, 5u);
}

TEST_F(Checked, TheVariantChecksumIsTakenOnceTheMonitorShowsItConsistently) {
    for (int i = 0; i < 4; ++i) transport->answer(vcpReply(0x10, 30, 100, 0x51));
    EXPECT_EQ(display.get(0x10).reading.cur, 30);  // the second, alike reply vouches for the first
    EXPECT_EQ(display.get(0x10).reading.cur, 30);
    EXPECT_EQ(display.link().checksums(), ChecksumStyle::variant);
    trace.clear();
    transport->answer(vcpReply(0x10, 31, 100, 0x51));
    EXPECT_EQ(display.get(0x10).reading.cur, 31);
    EXPECT_THAT(trace.lines(), ElementsAre("write 37/51 82 01 10 AC", "pause 50000", "read 37/51 12"));
}

TEST_F(Checked, AMonitorWhoseChecksumsAreAlwaysWrongKeepsWorking) {
    Bytes odd = vcpReply(0x10, 70, 100);
    odd[10] ^= 0x5A;  // its own, consistent idea of a checksum
    for (int i = 0; i < 7; ++i) transport->answer(odd);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(display.get(0x10).reading.cur, 70) << i;
    EXPECT_EQ(display.link().checksums(), ChecksumStyle::unchecked);
    trace.clear();
    EXPECT_EQ(display.get(0x10).reading.cur, 70);
    EXPECT_THAT(trace.lines(), ElementsAre("write 37/51 82 01 10 AC", "pause 50000", "read 37/51 12"));
}

TEST_F(Checked, EachKindOfFailedAttemptIsCountedApart) {
    transport->failWrite();                                               // no answer
    transport->answer({0x6E, 0x80, 0xBE});                                // null message
    transport->answer(vcpReply(0x12, 50, 100));                           // another code
    transport->answer({0x6E, 0x84, 0xE3, 0x00, 0x00, 0x00, 0x00, 0x00});  // another opcode
    EXPECT_EQ(display.get(0x10).error, VCPError::noReply);
    Bytes bad = vcpReply(0x10, 50, 100);
    bad[10] ^= 0x40;
    transport->answer(bad);
    transport->answer(vcpReply(0x10, 50, 100));
    EXPECT_TRUE(display.get(0x10).ok());
    const ReplyFaultCounts& f = display.link().faults();
    EXPECT_EQ(f, (ReplyFaultCounts{1, 1, 1, 2}));
}

}  // namespace
}  // namespace kestrovane::test
