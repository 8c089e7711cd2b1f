/*
 * Drives the simulated monitor with raw bytes and checks its answers byte by byte, without the
 * display code in between. A test writes a framed request to chip 0x37 and then reads the answer,
 * mostly through request(). It then looks at stats() to see how the monitor understood the
 * message. Checksums are XORs over the whole frame: requests start from 0x6E ^ 0x51 = 0x3F,
 * answers from 0x50. Changing any byte of a message therefore means working out its last byte
 * again.
 */
#include "sim/simulated_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestrovane::test {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

// The capability string is 25 bytes long, and the fragment tests depend on that length and on
// where its characters sit.
SimMonitorConfig basic() {
    SimMonitorConfig c;
    c.name = "Test";
    c.capabilities = "(prot(monitor)vcp(10 12))";
    c.values = {{0x10, {50, 100}}, {0x12, {75, 100}}};
    return c;
}

// Sends one message and reads the answer. Both transfers must return 0 even when the monitor drops
// the message, because a dropped request shows only in the answer and in stats(). The address
// parameter changes the write alone; the read keeps 0x51.
Bytes request(SimulatedMonitor& m, Bytes message, std::uint32_t readLength, std::uint32_t address = 0x51) {
    EXPECT_EQ(m.write(0x37, address, message.data(), static_cast<std::uint32_t>(message.size())), 0);
    // Filled with 0xEE, so that a byte the monitor leaves untouched differs from the zeros it pads
    // with.
    Bytes answer(readLength, 0xEE);
    EXPECT_EQ(m.read(0x37, 0x51, answer.data(), readLength), 0);
    return answer;
}

// A frame with no payload: length byte 0x80, checksum 0x50 ^ 0x6E ^ 0x80 = 0xBE, then zeros up to
// the 12 bytes read.
const Bytes kNullMessage{0x6E, 0x80, 0xBE, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(SimulatedMonitor, AnswersAVcpReadFramedLikeAMonitor) {
    SimulatedMonitor m(basic());
    // checksum: 0x50 ^ 6E 88 02 00 10 00 00 64 00 32 = 0xF2
    EXPECT_THAT(request(m, {0x82, 0x01, 0x10, 0xAC}, 12),
                ElementsAre(0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0xF2, 0x00));
    // A code it does not have: result code 1.
    EXPECT_THAT(request(m, {0x82, 0x01, 0x62, 0xDE}, 12),
                ElementsAre(0x6E, 0x88, 0x02, 0x01, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD7, 0x00));
    auto s = m.stats();
    EXPECT_EQ(s.writes, 2);
    EXPECT_EQ(s.reads, 2);
    // A request for a code the monitor lacks is counted too, since it was well formed and got an
    // answer.
    EXPECT_THAT(s.vcpReads, ElementsAre(std::pair{0x10, 1}, std::pair{0x62, 1}));
}

TEST(SimulatedMonitor, DropsMalformedRequestsAndAnswersWithTheNullMessage) {
    struct Row {
        const char* what;
        Bytes message;
        std::uint32_t address;
    } rows[] = {
        {"bad checksum", {0x82, 0x01, 0x10, 0xAD}, 0x51},
        {"length byte says 3", {0x83, 0x01, 0x10, 0xAC}, 0x51},
        {"length byte without its high bit", {0x02, 0x01, 0x10, 0x2C}, 0x51},
        {"sent with another host address", {0x82, 0x01, 0x10, 0xAC}, 0x50},
        {"unknown opcode", {0x82, 0x07, 0x10, 0xAA}, 0x51},
        {"too short", {0x80}, 0x51},
    };
    // Several rows carry a correct checksum so that only the named defect can cause the drop. For
    // the length byte without its high bit, 0x3F ^ 0x02 ^ 0x01 ^ 0x10 = 0x2C.
    for (const auto& row : rows) {
        SimulatedMonitor m(basic());
        EXPECT_EQ(request(m, row.message, 12, row.address), kNullMessage) << row.what;
        EXPECT_EQ(m.stats().badMessages, 1) << row.what;
        EXPECT_TRUE(m.stats().vcpReads.empty()) << row.what;
    }
}

TEST(SimulatedMonitor, WritesChangeOnlyCodesItHas) {
    SimulatedMonitor m(basic());
    // The value travels high byte first: 0x01, 0x2C is 256 + 44 = 300. It is stored as sent
    // although the maximum of this code is 100.
    const Bytes set300{0x84, 0x03, 0x10, 0x01, 0x2C, 0x85};
    EXPECT_EQ(m.write(0x37, 0x51, set300.data(), 6), 0);
    EXPECT_EQ(m.currentValue(0x10), 300);
    const Bytes setUnknown{0x84, 0x03, 0x62, 0x00, 0x05, static_cast<std::uint8_t>(0x3F ^ 0x84 ^ 0x03 ^ 0x62 ^ 0x05)};
    EXPECT_EQ(m.write(0x37, 0x51, setUnknown.data(), 6), 0);  // acknowledged
    EXPECT_EQ(m.currentValue(0x62), std::nullopt);            // and ignored
    // The log holds what was asked for, so the write to 0x62 appears here although it changed
    // nothing.
    EXPECT_THAT(m.stats().vcpWrites,
                ElementsAre(SimulatedMonitor::VcpWrite{0x10, 300}, SimulatedMonitor::VcpWrite{0x62, 5}));
    // Nothing to say after a write.
    Bytes answer(12, 0xEE);
    EXPECT_EQ(m.read(0x37, 0x51, answer.data(), 12), 0);
    EXPECT_EQ(answer, kNullMessage);
}

TEST(SimulatedMonitor, ServesCapabilityFragments) {
    SimulatedMonitor m(basic());  // 25 bytes
    Bytes first = request(m, {0x83, 0xF3, 0x00, 0x00, 0x4F}, 38);
    // The length counts the opcode and two offset bytes besides the text: 3 + 25 = 28, or 0x9C
    // with the high bit. ASSERT, because the positions used below depend on it.
    ASSERT_EQ(first[1], 0x80 | (3 + 25));
    EXPECT_THAT(Bytes(first.begin(), first.begin() + 5), ElementsAre(0x6E, 0x9C, 0xE3, 0x00, 0x00));
    EXPECT_EQ(std::string(first.begin() + 5, first.begin() + 30), "(prot(monitor)vcp(10 12))");

    // Offset 0x14 is 20, which leaves the last five characters of the string, so the length is 3 +
    // 5 = 8.
    Bytes middle = request(m, {0x83, 0xF3, 0x00, 0x14, 0x5B}, 38);
    EXPECT_THAT(Bytes(middle.begin(), middle.begin() + 11),
                ElementsAre(0x6E, 0x88, 0xE3, 0x00, 0x14, ' ', '1', '2', ')', ')',
                            0x50 ^ 0x6E ^ 0x88 ^ 0xE3 ^ 0x14 ^ ' ' ^ '1' ^ '2' ^ ')' ^ ')'));

    // Offset 0x0100 is 256, far past the end. The answer still repeats the offset but carries no
    // text, which is how a reader learns that the string is over.
    Bytes past = request(m, {0x83, 0xF3, 0x01, 0x00, 0x4E}, 38);
    EXPECT_THAT(Bytes(past.begin(), past.begin() + 6),
                ElementsAre(0x6E, 0x83, 0xE3, 0x01, 0x00, 0x50 ^ 0x6E ^ 0x83 ^ 0xE3 ^ 0x01));
    EXPECT_THAT(m.stats().capabilityReads, ElementsAre(0x0000, 0x0014, 0x0100));
}

TEST(SimulatedMonitor, FragmentsCarryAtMost32Bytes) {
    SimMonitorConfig c = basic();
    c.capabilities = std::string(40, 'x');
    SimulatedMonitor m(c);
    Bytes first = request(m, {0x83, 0xF3, 0x00, 0x00, 0x4F}, 38);
    // 40 characters are available but 32 are sent, so the length is 3 + 32 = 35. The text fills
    // bytes 5 to 36, and 38 bytes hold the whole frame.
    EXPECT_EQ(first[1], 0x80 | 35);
    EXPECT_EQ(first[36], 'x');
    // The 32 equal characters cancel out in the XOR, leaving 0x50 ^ 0x6E ^ 0xA3 ^ 0xE3 = 0x7E,
    // which cannot be mistaken for the 0xEE filler.
    EXPECT_NE(first[37], 0xEE);  // the checksum fills the 38th byte
}

TEST(SimulatedMonitor, WrongChipAndDisconnectedRefuseEveryTransfer) {
    SimulatedMonitor present(basic());
    const Bytes get{0x82, 0x01, 0x10, 0xAC};
    Bytes buffer(12);
    EXPECT_NE(present.write(0x50, 0x51, get.data(), 4), 0);
    EXPECT_NE(present.read(0x50, 0x51, buffer.data(), 12), 0);

    SimMonitorConfig c = basic();
    c.disconnected = true;
    SimulatedMonitor absent(c);
    EXPECT_NE(absent.write(0x37, 0x51, get.data(), 4), 0);
    EXPECT_NE(absent.read(0x37, 0x51, buffer.data(), 12), 0);
    // A refused write still counts as an attempt, but its message is not taken as a read request.
    EXPECT_EQ(absent.stats().writes, 1);
    EXPECT_TRUE(absent.stats().vcpReads.empty());
}

TEST(SimulatedMonitor, SafeFromSeveralThreads) {
    SimulatedMonitor m(basic());
    // Return codes and answers are not checked here, because one thread's write may fall between
    // the other's write and read. Only the totals are certain: 2 threads times 500 rounds, and a
    // lost update would leave them short.
    auto hammer = [&m] {
        const Bytes get{0x82, 0x01, 0x10, 0xAC};
        Bytes buffer(12);
        for (int i = 0; i < 500; ++i) {
            m.write(0x37, 0x51, get.data(), 4);
            m.read(0x37, 0x51, buffer.data(), 12);
        }
    };
    std::thread a(hammer), b(hammer);
    a.join();
    b.join();
    auto s = m.stats();
    EXPECT_EQ(s.writes, 1000);
    EXPECT_EQ(s.reads, 1000);
    EXPECT_EQ(s.vcpReads[0x10], 1000);
}

}  // namespace
}  // namespace kestrovane::test
