// One connection's pairing steps driven directly, without sockets, queues or a screen: which
// decision counts, what a close or a newer request does to one in flight. The road through the
// server (mutes, the screen, the keyring) is checked in road_test.cpp.

#include <gtest/gtest.h>

#include "pairing/pair_crypto.h"
#include "server/pairing_session.h"

namespace kestrovane {
namespace {

using Outcome = PairDecision::Outcome;

constexpr const char* kMacId = "mac-1";

// A phone asking on `session`; its key makes the expected shared key.
struct Phone {
    PairCrypto::PrivateKey key = PairCrypto::PrivateKey::generate();
    Bytes macPub;

    // The challenge for `id` as the handshake makes it.
    void challenge(PairingSession& session, const std::string& id, const std::string& deviceId = "phone-1") {
        ASSERT_TRUE(session.requested());
        auto ours = PairCrypto::PrivateKey::generate();
        macPub = ours.publicKey();
        session.challenged(id, std::move(ours), PairDevice{deviceId, "Phone", key.publicKey()});
    }
    Bytes expectedKey(const std::string& deviceId = "phone-1") const {
        return PairCrypto::deriveKey(key, macPub, deviceId, kMacId);
    }
};

TEST(PairingSession, AnApprovalStoresTheKeyBothSidesDeriveOnce) {
    PairingSession s("10.0.0.5");
    Phone phone;
    phone.challenge(s, "p-1");
    EXPECT_EQ(s.step(), PairStep::Challenged);
    EXPECT_EQ(s.pendingId(), "p-1");

    const PairDecision d = s.decided(true, "p-1", kMacId);
    ASSERT_EQ(d.outcome, Outcome::Store);
    EXPECT_EQ(d.key, phone.expectedKey());
    EXPECT_EQ(d.device.id, "phone-1");
    EXPECT_EQ(d.device.name, "Phone");
    EXPECT_EQ(s.step(), PairStep::Storing);
    // Clicked twice, or decided on two screens: the second decision finds nothing to decide.
    EXPECT_EQ(s.decided(true, "p-1", kMacId).outcome, Outcome::Stale);

    s.keyStored();
    EXPECT_EQ(s.step(), PairStep::None);
    EXPECT_EQ(s.decided(true, "p-1", kMacId).outcome, Outcome::Stale);
}

TEST(PairingSession, ARefusalOrADecisionForAnotherRequestStoresNothing) {
    PairingSession s;
    EXPECT_EQ(s.decided(true, "never-asked", kMacId).outcome, Outcome::Stale);

    Phone phone;
    phone.challenge(s, "p-1");
    // A stale id (a request replaced since, on screen a moment ago) leaves the request waiting.
    EXPECT_EQ(s.decided(true, "p-0", kMacId).outcome, Outcome::Stale);
    EXPECT_EQ(s.step(), PairStep::Challenged);
    EXPECT_EQ(s.decided(false, "p-1", kMacId).outcome, Outcome::Refuse);
    EXPECT_EQ(s.step(), PairStep::None);
    EXPECT_EQ(s.decided(true, "p-1", kMacId).outcome, Outcome::Stale);

    // Asked again on the same connection: only the newer request's decision counts, with its key.
    Phone again;
    phone.challenge(s, "p-2");
    again.challenge(s, "p-3", "phone-2");
    EXPECT_EQ(s.decided(true, "p-2", kMacId).outcome, Outcome::Stale);
    const PairDecision d = s.decided(true, "p-3", kMacId);
    ASSERT_EQ(d.outcome, Outcome::Store);
    EXPECT_EQ(d.device.id, "phone-2");
    EXPECT_EQ(d.key, again.expectedKey("phone-2"));

    // Taken off the screen because its address was muted: a decision that comes later is stale.
    phone.challenge(s, "p-4");
    s.withdrawn();
    EXPECT_EQ(s.step(), PairStep::None);
    EXPECT_EQ(s.decided(true, "p-4", kMacId).outcome, Outcome::Stale);
}

TEST(PairingSession, AClosedConnectionIsNeverAskedNorAnsweredAgain) {
    // Closed while the person looks at the code: the decision finds the phone gone.
    {
        PairingSession s;
        Phone phone;
        phone.challenge(s, "p-1");
        s.closed();
        EXPECT_TRUE(s.ended());
        EXPECT_EQ(s.step(), PairStep::None);
        EXPECT_FALSE(s.requested()) << "a request read just before the close is not heard";
        EXPECT_EQ(s.decided(true, "p-1", kMacId).outcome, Outcome::Gone);
    }
    // Closed while the key is on its way to the keyring: the write still ends the step.
    {
        PairingSession s;
        Phone phone;
        phone.challenge(s, "p-1");
        ASSERT_EQ(s.decided(true, "p-1", kMacId).outcome, Outcome::Store);
        s.closed();
        EXPECT_EQ(s.step(), PairStep::Storing);
        s.keyStored();
        EXPECT_EQ(s.step(), PairStep::None);
        EXPECT_FALSE(s.requested());
    }
    // Closed before anything was asked.
    {
        PairingSession s;
        s.closed();
        EXPECT_FALSE(s.requested());
        EXPECT_EQ(s.step(), PairStep::None);
    }
}

TEST(PairingSession, ANewRequestWhileAKeyIsStoredKeepsItsOwnStep) {
    PairingSession s;
    Phone first;
    first.challenge(s, "p-1");
    ASSERT_EQ(s.decided(true, "p-1", kMacId).outcome, Outcome::Store);
    Phone second;
    second.challenge(s, "p-2", "phone-2");
    // The first key's write finishes after the second challenge went out.
    s.keyStored();
    EXPECT_EQ(s.step(), PairStep::Challenged);
    EXPECT_EQ(s.decided(true, "p-2", kMacId).outcome, Outcome::Store);
}

}  // namespace
}  // namespace kestrovane
