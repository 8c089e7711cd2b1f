#include "ddc/ddc_display.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scripted_transport.h"
#include "support/fakes.h"

namespace kestrovane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;

const std::string kPause50 = "pause 50000";
const std::string kPause60 = "pause 60000";
const std::string kRead12 = "read 37/51 12";
const std::string kRead38 = "read 37/51 38";
const std::string kGet10 = "write 37/51 82 01 10 AC";

std::string capWrite(std::uint16_t offset) {
    return "write 37/51 " + hex(DDCDisplay::capabilityReadMessage(offset));
}

// The reply checksum over the length byte at `at` and the bytes it counts, placed right after
// them; `host` is 0x50 as DDC/CI says, 0x51 for the variant some monitors use.
void sign(Bytes& b, std::size_t at, std::uint8_t host = 0x50) {
    const std::size_t n = b[at] & 0x7F;
    std::uint8_t sum = static_cast<std::uint8_t>(host ^ 0x6E);
    for (std::size_t k = at; k <= at + n; ++k) sum ^= b[k];
    if (b.size() <= at + n + 1) b.resize(at + n + 2);
    b[at + n + 1] = sum;
}

// A capability answer as monitors frame it: source address, length, opcode, echoed offset, data, checksum.
Bytes fragment(int offset, const std::string& data, std::uint8_t host = 0x50) {
    Bytes b{0x6E, static_cast<std::uint8_t>(0x80 | (3 + data.size())), 0xE3, static_cast<std::uint8_t>(offset >> 8),
            static_cast<std::uint8_t>(offset & 0xFF)};
    b.insert(b.end(), data.begin(), data.end());
    sign(b, 1, host);
    return b;
}

// A VCP read reply: source address and length (unless bare), opcode, result, code, type, maximum,
// current, checksum.
Bytes vcpReply(int code, int cur, int max, int result = 0, bool bare = false, std::uint8_t host = 0x50) {
    Bytes b{0x6E,
            0x88,
            0x02,
            static_cast<std::uint8_t>(result),
            static_cast<std::uint8_t>(code),
            0x00,
            static_cast<std::uint8_t>(max >> 8),
            static_cast<std::uint8_t>(max & 0xFF),
            static_cast<std::uint8_t>(cur >> 8),
            static_cast<std::uint8_t>(cur & 0xFF)};
    sign(b, 1, host);
    if (bare) b.erase(b.begin(), b.begin() + 2);
    return b;
}
Bytes kEndOfCapabilities(int offset) {
    return fragment(offset, "");
}

struct Fixture : ::testing::Test {
    Trace trace;
    TraceSleeper sleeper{trace};
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>(trace);
    DDCDisplay display{DisplayInfo{"10ac-a0b8-31304153", "DELL U2415", 0x10ac, 0xa0b8, 0x31304153}, transport, sleeper};
};

TEST(DDCMessages, BytesAndChecksums) {
    struct Row {
        const char* what;
        Bytes message;
        Bytes expected;
    } rows[] = {
        {"VCP read of 0x10", DDCDisplay::vcpReadMessage(0x10), {0x82, 0x01, 0x10, 0xAC}},
        {"50 to 0x10", DDCDisplay::vcpWriteMessage(0x10, 50), {0x84, 0x03, 0x10, 0x00, 0x32, 0x9A}},
        {"300 to 0x10", DDCDisplay::vcpWriteMessage(0x10, 300), {0x84, 0x03, 0x10, 0x01, 0x2C, 0x85}},
        {"-1 to 0x10", DDCDisplay::vcpWriteMessage(0x10, -1), {0x84, 0x03, 0x10, 0xFF, 0xFF, 0xA8}},
        {"bits above 15 dropped",
         DDCDisplay::vcpWriteMessage(0x10, 0x7'0000'0032),
         {0x84, 0x03, 0x10, 0x00, 0x32, 0x9A}},
        {"capabilities at 0", DDCDisplay::capabilityReadMessage(0), {0x83, 0xF3, 0x00, 0x00, 0x4F}},
        {"capabilities at 0x20", DDCDisplay::capabilityReadMessage(0x20), {0x83, 0xF3, 0x00, 0x20, 0x6F}},
        {"capabilities at 0x0120", DDCDisplay::capabilityReadMessage(0x0120), {0x83, 0xF3, 0x01, 0x20, 0x6E}},
    };
    for (const auto& row : rows) EXPECT_EQ(hex(row.message), hex(row.expected)) << row.what;
}

TEST(DDCMessages, ChecksumIsTheDdcChecksumOverBothAddresses) {
    for (int code = 0; code < 256; ++code) {
        Bytes m = DDCDisplay::vcpWriteMessage(static_cast<std::uint8_t>(code), code * 257);
        std::uint8_t sum = 0x6E ^ 0x51;
        for (auto b : m) sum ^= b;
        EXPECT_EQ(sum, 0) << code;
    }
}

// ---- get ----

using Get = Fixture;

TEST_F(Get, OneExchangeWhenTheMonitorAnswers) {
    transport->answer({0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0xF2});
    auto r = display.get(0x10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.reading, (DDCDisplay::Reading{50, 100}));
    EXPECT_THAT(trace.lines(), ElementsAre(kGet10, kPause50, kRead12));
}

TEST(GetReply, FoundWhereverItStarts) {
    const Bytes bare = vcpReply(0x10, 50, 100, 0, true);
    auto behind = [&bare](Bytes prefix) {
        prefix.insert(prefix.end(), bare.begin(), bare.end());
        return prefix;
    };
    struct Row {
        const char* what;
        Bytes answer;
        int attempts;  // until the value is taken; 0: never
    } rows[] = {
        {"opcode at 0, no prefix", bare, 1},
        {"opcode at 2 behind address and length", vcpReply(0x10, 50, 100), 1},
        {"opcode at 3 behind other bytes", behind({0x00, 0x00, 0x00}), 1},
        // No room for its checksum in the 12 bytes: only the same reply a second time vouches for it.
        {"opcode at 4, the last start that fits", behind({0, 0, 0, 0}), 2},
        {"an earlier 0x02 without the echoed code is skipped", behind({0x02, 0x02, 0x05}), 1},
        {"opcode at 5 leaves too few bytes", behind({0, 0, 0, 0, 0}), 0},
        {"all zero", {}, 0},
    };
    for (const auto& row : rows) {
        Trace trace;
        TraceSleeper sleeper{trace};
        auto transport = std::make_shared<ScriptedTransport>(trace);
        DDCDisplay display{DisplayInfo{}, transport, sleeper};
        for (int i = 0; i < 4; ++i) transport->answer(row.answer);
        auto r = display.get(0x10);
        if (row.attempts > 0) {
            ASSERT_TRUE(r.ok()) << row.what;
            EXPECT_EQ(r.reading, (DDCDisplay::Reading{50, 100})) << row.what;
            // write, pause, read; and a pause after each failed attempt
            EXPECT_EQ(trace.lines().size(), 4u * static_cast<unsigned>(row.attempts) - 1) << row.what;
        } else {
            EXPECT_EQ(r.error, VCPError::noReply) << row.what;
        }
    }
}

TEST_F(Get, NonZeroResultCodeIsUnsupportedAfterOneWriteAndOneRead) {
    transport->answer(vcpReply(0x10, 50, 100, 1));
    auto r = display.get(0x10);
    EXPECT_EQ(r.error, VCPError::unsupported);
    EXPECT_THAT(trace.lines(), ElementsAre(kGet10, kPause50, kRead12));
}

TEST_F(Get, WrongEchoedCodeFailsTheAttempt) {
    for (int i = 0; i < 4; ++i) transport->answer({0x6E, 0x88, 0x02, 0x00, 0x12, 0x00, 0x00, 0x64, 0x00, 0x32});
    auto r = display.get(0x10);
    EXPECT_EQ(r.error, VCPError::noReply);
    std::vector<std::string> one{kGet10, kPause50, kRead12, kPause50};
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i) expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_THAT(trace.lines(), ElementsAreArray(expected));
}

TEST_F(Get, FailedWriteSkipsTheReadAndPausesOnce) {
    for (int i = 0; i < 4; ++i) transport->failWrite();
    EXPECT_EQ(display.get(0x10).error, VCPError::noReply);
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {kGet10, kPause50});
    EXPECT_THAT(trace.lines(), ElementsAreArray(expected));
}

TEST_F(Get, RecoversOnTheLastAttempt) {
    transport->failWrite();
    transport->failRead();  // attempt 2: write ok, read fails
    transport->answer({});  // attempt 3: nothing recognisable
    transport->answer(vcpReply(0x10, 0x1234, 0xFFFF, 0, true));
    auto r = display.get(0x10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.reading, (DDCDisplay::Reading{0x1234, 0xFFFF}));
    EXPECT_THAT(trace.lines(), ElementsAre(kGet10, kPause50,                     //
                                           kGet10, kPause50, kRead12, kPause50,  //
                                           kGet10, kPause50, kRead12, kPause50,  //
                                           kGet10, kPause50, kRead12));
}

TEST_F(Get, EachAttemptReadsIntoAFreshZeroedBuffer) {
    transport->answer({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    transport->answer(vcpReply(0x10, 50, 100, 0, true));
    ASSERT_TRUE(display.get(0x10).ok());
    for (const auto& line : trace.lines()) EXPECT_EQ(line.find("dirty"), std::string::npos) << line;
}

TEST(GetWithoutTransport, NoReplyAfterFourAttemptsAndTheirPauses) {
    Trace trace;
    TraceSleeper sleeper{trace};
    DDCDisplay display{DisplayInfo{}, nullptr, sleeper};
    EXPECT_EQ(display.get(0x10).error, VCPError::noReply);
    EXPECT_THAT(trace.lines(), ElementsAre(kPause50, kPause50, kPause50, kPause50));
    trace.clear();
    EXPECT_EQ(display.set(0x10, 1), VCPError::noReply);
    EXPECT_THAT(trace.lines(), ElementsAre(kPause50, kPause50));
    trace.clear();
    EXPECT_EQ(display.capabilities(), std::nullopt);
    EXPECT_THAT(trace.lines(), ElementsAre(kPause60, kPause60, kPause60, kPause60, kPause60, kPause60));
}

// ---- set ----

using Set = Fixture;

TEST_F(Set, OneWriteThenOnePause) {
    EXPECT_EQ(display.set(0x10, 300), std::nullopt);
    EXPECT_THAT(trace.lines(), ElementsAre("write 37/51 84 03 10 01 2C 85", kPause50));
}

TEST_F(Set, RetriesOnceThenGivesUp) {
    transport->failWrite();
    EXPECT_EQ(display.set(0x60, 0x0F), std::nullopt);
    const std::string w = "write 37/51 " + hex(DDCDisplay::vcpWriteMessage(0x60, 0x0F));
    EXPECT_THAT(trace.lines(), ElementsAre(w, kPause50, w, kPause50));

    trace.clear();
    transport->failWrite();
    transport->failWrite();
    EXPECT_EQ(display.set(0x60, 0x0F), VCPError::noReply);
    EXPECT_THAT(trace.lines(), ElementsAre(w, kPause50, w, kPause50));
}

// ---- capabilities ----

using Capabilities = Fixture;

TEST_F(Capabilities, CollectsPiecesUntilTheEmptyAnswer) {
    const std::string a(32, 'a'), b = "(vcp(10";  // never balanced, so only the empty answer ends it
    transport->answer(fragment(0, a));
    transport->answer(fragment(32, b));
    transport->answer(kEndOfCapabilities(39));
    EXPECT_EQ(display.capabilities(), a + b);
    EXPECT_THAT(trace.lines(), ElementsAre(capWrite(0), kPause60, kRead38,   //
                                           capWrite(32), kPause60, kRead38,  //
                                           capWrite(39), kPause60, kRead38));
}

TEST_F(Capabilities, EmptyAnswerAtOffsetZeroIsAbsent) {
    transport->answer(kEndOfCapabilities(0));
    EXPECT_EQ(display.capabilities(), std::nullopt);
    EXPECT_THAT(trace.lines(), ElementsAre(capWrite(0), kPause60, kRead38));
}

TEST(CapabilitiesEnd, StopsOnABalancedTextLongerThanTenBytes) {
    struct Row {
        std::vector<std::string> pieces;
        int exchanges;  // how many were asked for before the read stopped
    } rows[] = {
        {{"(prot(mon", "itor)type(lcd))"}, 2},  // 24 bytes, balanced, ends with ")"
        {{"(abcdefgh)"}, 2},                    // balanced but only 10 bytes: needs the empty answer
        {{"(abcdefghi)"}, 1},                   // 11 bytes
        {{"((abcdefghi)"}, 2},                  // unbalanced
        {{"(abcdefghi)x"}, 2},                  // does not end with ")"
    };
    for (const auto& row : rows) {
        Trace trace;
        TraceSleeper sleeper{trace};
        auto transport = std::make_shared<ScriptedTransport>(trace);
        DDCDisplay display{DisplayInfo{}, transport, sleeper};
        int offset = 0;
        std::string all;
        for (const auto& p : row.pieces) {
            transport->answer(fragment(offset, p));
            offset += static_cast<int>(p.size());
            all += p;
        }
        transport->answer(kEndOfCapabilities(offset));
        EXPECT_EQ(display.capabilities(), all) << all;
        EXPECT_EQ(static_cast<int>(trace.lines().size()), 3 * row.exchanges) << all;
    }
}

TEST_F(Capabilities, ZeroBytesAreRemovedAndOtherBytesMustBeAscii) {
    transport->answer(fragment(0, std::string("(vc\0p(1\0", 8)));
    transport->answer(fragment(8, std::string("0))\0", 4)));
    transport->answer(kEndOfCapabilities(12));
    EXPECT_EQ(display.capabilities(), "(vcp(10))");

    transport->answer(fragment(0, "(model(\xC3\xA9"));
    transport->answer(kEndOfCapabilities(9));
    EXPECT_EQ(display.capabilities(), std::nullopt);

    transport->answer(fragment(0, std::string(5, '\0')));
    transport->answer(kEndOfCapabilities(5));
    EXPECT_EQ(display.capabilities(), std::nullopt);
}

TEST_F(Capabilities, WrongOffsetEchoIsAMissAndTheSameOffsetIsAskedAgain) {
    transport->answer(fragment(0, "(vcp(10 12"));
    transport->answer(fragment(11, " 14))"));  // asked for 10
    transport->answer(fragment(10, " 14))"));
    EXPECT_EQ(display.capabilities(), "(vcp(10 12 14))");
    EXPECT_THAT(trace.lines(), ElementsAre(capWrite(0), kPause60, kRead38,             //
                                           capWrite(10), kPause60, kRead38, kPause60,  //
                                           capWrite(10), kPause60, kRead38));
}

TEST_F(Capabilities, MissesOfEachKindAndTheirPauses) {
    transport->failWrite();  // miss: no read, one pause
    transport->failRead();   // miss: pause, read, pause
    Bytes opcodeFirst = fragment(0, "junk");
    opcodeFirst.erase(opcodeFirst.begin(), opcodeFirst.begin() + 2);
    transport->answer(opcodeFirst);  // miss: 0xE3 at index 0 has no length byte
    Bytes late(38, 0);
    late[35] = 0xA3;
    late[36] = 0xE3;
    transport->answer(late);  // miss: 0xE3 at 36 leaves no room for the offset
    Bytes noRoom(38, 0);
    noRoom[34] = 0xA3;
    noRoom[35] = 0xE3;                       // offset 00 00 at 36, 37; data would start at 38
    transport->answer(noRoom);               // miss without its pause
    transport->answer(fragment(0, "(abc"));  // a piece: misses back to 0
    EXPECT_EQ(display.capabilities(), "(abc");
    const auto w0 = capWrite(0), w4 = capWrite(4);
    std::vector<std::string> expected{w0, kPause60,                     //
                                      w0, kPause60, kRead38, kPause60,  //
                                      w0, kPause60, kRead38, kPause60,  //
                                      w0, kPause60, kRead38, kPause60,  //
                                      w0, kPause60, kRead38,            //
                                      w0, kPause60, kRead38};
    // Then six failed reads (the script is exhausted) end it.
    for (int i = 0; i < 6; ++i) expected.insert(expected.end(), {w4, kPause60, kRead38, kPause60});
    EXPECT_THAT(trace.lines(), ElementsAreArray(expected));
}

TEST_F(Capabilities, TakesNoMoreThanTheLengthByteSaysAndNeverTheLastByte) {
    Bytes shortPiece = fragment(0, "(vcp(10))trailing");
    shortPiece[1] = 0x80 | (3 + 9);  // only "(vcp(10))" belongs to the answer
    sign(shortPiece, 1);             // its checksum then sits where "t" was
    transport->answer(shortPiece);
    EXPECT_EQ(display.capabilities(), "(vcp(10))");

    trace.clear();
    Bytes full = fragment(0, std::string(33, 'x'));  // claims 33 data bytes in a 38-byte read
    ASSERT_EQ(full.size(), 39u);
    // Its checksum is past the end of the read, so only a repeat makes it count.
    transport->answer(full);
    transport->answer(full);
    transport->answer(kEndOfCapabilities(32));
    EXPECT_EQ(display.capabilities(), std::string(32, 'x'));
    EXPECT_EQ(trace.lines()[7], capWrite(32));
}

TEST_F(Capabilities, MonitorFallingSilentYieldsWhatCameBefore) {
    transport->answer(fragment(0, std::string(32, 'a')));
    transport->answer(fragment(32, std::string(32, 'b')));
    transport->answer(fragment(64, "(c"));
    // No more answers: every later read fails.
    EXPECT_EQ(display.capabilities(), std::string(32, 'a') + std::string(32, 'b') + "(c");
    std::vector<std::string> expected;
    for (int offset : {0, 32, 64}) expected.insert(expected.end(), {capWrite(offset), kPause60, kRead38});
    for (int i = 0; i < 6; ++i) expected.insert(expected.end(), {capWrite(66), kPause60, kRead38, kPause60});
    EXPECT_THAT(trace.lines(), ElementsAreArray(expected));
}

TEST_F(Capabilities, MissCountRestartsAfterEveryPiece) {
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) transport->answer({});
        transport->answer(fragment(round * 2, "(x"));
    }
    transport->answer(kEndOfCapabilities(6));
    EXPECT_EQ(display.capabilities(), "(x(x(x");
}

// A monitor that keeps sending data and never ends its string: the read stops past offset 4095.
class EndlessMonitor final : public I2CTransport {
public:
    int write(std::uint32_t, std::uint32_t, const std::uint8_t* bytes, std::uint32_t) override {
        offset_ = bytes[2] * 256 + bytes[3];
        ++writes;
        return 0;
    }
    int read(std::uint32_t, std::uint32_t, std::uint8_t* buffer, std::uint32_t) override {
        auto f = fragment(offset_, std::string(32, 'z'));
        std::copy(f.begin(), f.end(), buffer);
        return 0;
    }
    int writes = 0;

private:
    int offset_ = 0;
};

TEST(CapabilitiesLimit, StopsOncePast4095) {
    RecordingSleeper sleeper;
    auto monitor = std::make_shared<EndlessMonitor>();
    DDCDisplay display{DisplayInfo{}, monitor, sleeper};
    auto text = display.capabilities();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 4096u);  // the piece at 4064 brings the offset to 4096
    EXPECT_EQ(monitor->writes, 128);
    EXPECT_EQ(sleeper.total(), 128u * 60000u);
}

}  // namespace
}  // namespace kestrovane::test
