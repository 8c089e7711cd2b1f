// The rules of a phone's keys on their own: which request is accepted, when a key counts as used,
// what a roll hands out, and the stored forms (the old 32-byte form must stay exactly as it was).
#include "pairing/phone_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pairing/pair_crypto.h"

namespace kestrovane {
namespace {

const Bytes kPaired(32, 0x11);
const Bytes kFresh(32, 0x22);
const Bytes kFresher(32, 0x33);

// A key in each of the states the rules tell apart.
PhoneKey neverRolled() {
    return PhoneKey(kPaired);
}
PhoneKey rolledUnconfirmed() {
    PhoneKey k(kPaired);
    k.roll(KeySlot::Current, kFresh);
    return k;
}
PhoneKey rolledConfirmed() {
    PhoneKey k = rolledUnconfirmed();
    k.use(KeySlot::Current);
    return k;
}

TEST(PhoneKey, UseAcceptsTheCurrentKeyAndThePreviousOneOnlyUntilTheCurrentIsUsed) {
    const struct {
        const char* state;
        PhoneKey key;
        KeySlot slot;
        bool accepted;
        bool changed;
        bool confirmedAfter;
    } table[] = {
        {"never rolled, its only key", neverRolled(), KeySlot::Current, true, false, false},
        {"never rolled, no key before it", neverRolled(), KeySlot::Previous, false, false, false},
        {"rolled, new key first used", rolledUnconfirmed(), KeySlot::Current, true, true, true},
        {"rolled, answer not received: old key still good", rolledUnconfirmed(), KeySlot::Previous, true, false, false},
        {"rolled and used, new key again", rolledConfirmed(), KeySlot::Current, true, false, true},
        {"rolled and used, old key: a second holder", rolledConfirmed(), KeySlot::Previous, false, false, true},
    };
    for (const auto& row : table) {
        PhoneKey key = row.key;
        const PhoneKey::Use use = key.use(row.slot);
        EXPECT_EQ(use.accepted, row.accepted) << row.state;
        EXPECT_EQ(use.changed, row.changed) << row.state;
        EXPECT_EQ(key.confirmed(), row.confirmedAfter) << row.state;
        // Using a key never changes which keys there are.
        EXPECT_EQ(key.current(), row.key.current()) << row.state;
        EXPECT_EQ(key.previous(), row.key.previous()) << row.state;
    }
}

TEST(PhoneKey, RollingMovesOnFromTheCurrentKeyAndRepeatsItselfFromThePreviousOne) {
    PhoneKey key(kPaired);
    EXPECT_EQ(key.roll(KeySlot::Current, kFresh), kFresh);
    const Bytes first = PairCrypto::nextKey(kPaired, kFresh);
    EXPECT_EQ(key.current(), first);
    EXPECT_EQ(key.previous(), kPaired);
    EXPECT_FALSE(key.confirmed());

    // From the previous key (the answer was lost, or two tabs rolled at once): the same seed, the
    // same key, whatever fresh value is offered.
    EXPECT_EQ(key.roll(KeySlot::Previous, kFresher), kFresh);
    EXPECT_EQ(key.current(), first);
    EXPECT_EQ(key.previous(), kPaired);

    // From the current one again: the key before is forgotten.
    key.use(KeySlot::Current);
    EXPECT_EQ(key.roll(KeySlot::Current, kFresher), kFresher);
    EXPECT_EQ(key.current(), PairCrypto::nextKey(first, kFresher));
    EXPECT_EQ(key.previous(), first);
    EXPECT_FALSE(key.confirmed()) << "a new key starts unused";
    EXPECT_NE(key.current(), first);
}

TEST(PhoneKey, StoredFormsReadBackAndAnythingElseIsRefused) {
    // A phone that never rolled is stored as the 32 bytes pairing stored, byte for byte.
    EXPECT_EQ(neverRolled().encode(), kPaired);
    for (const PhoneKey& key : {neverRolled(), rolledUnconfirmed(), rolledConfirmed()}) {
        const auto back = PhoneKey::decode(key.encode());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, key);
    }
    const Bytes rolled = rolledConfirmed().encode();
    ASSERT_EQ(rolled.size(), 98u);
    EXPECT_EQ(rolled[0], 1);
    EXPECT_EQ(rolled[1], 1);

    Bytes wrongFormat = rolled;
    wrongFormat[0] = 2;
    Bytes wrongFlags = rolled;
    wrongFlags[1] = 2;
    Bytes cut(rolled.begin(), rolled.end() - 1);
    for (const Bytes& bad : {Bytes{}, Bytes(31, 1), Bytes(33, 1), Bytes(64, 1), wrongFormat, wrongFlags, cut}) {
        EXPECT_FALSE(PhoneKey::decode(bad)) << bad.size();
    }
}

}  // namespace
}  // namespace kestrovane
