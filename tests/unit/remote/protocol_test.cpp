/*
 * Exercises the client side of the signed remote protocol without a network. Requests go from
 * makeRequest through encode and decodeEnvelope, and their signature must still verify at the far
 * end. In the other direction, signedRes or a hand-built Envelope plays the helper, and readAnswer
 * sorts the text into reply, refused, unrelated, malformed or untrusted. Pairing is tested with
 * real key pairs, because pairResultVerifies depends on a key both sides derive. Signatures cover
 * an ordered list of parts, so the order used in these tests is part of the protocol.
 */
#include <gtest/gtest.h>

#include "pairing/pair_crypto.h"
#include "protocol/error_texts.h"
#include "remote_protocol.h"

namespace kestrovane::remote {
namespace {

const Bytes kKey(32, 0x5A);

// Plays the helper: the signature covers "res", the id and the body text, in that order, and the
// same body text goes into the envelope. Since the id is signed, a reply cannot be moved to
// another request.
std::string signedRes(const Bytes& key, const std::string& id, const std::string& body) {
    Envelope e("res");
    e.id = id;
    e.body = body;
    e.mac = PairCrypto::sign(key, {"res", id, body});
    return encode(e);
}

TEST(RemoteRequest, IsSignedOverTheFivePartsTheHelperChecks) {
    const Command command{"set", "D1", 16, 40, {}};
    const Envelope req = makeRequest("dev-1", kKey, command, "req-1", 1700000000, "bm9uY2Vub25jZW5vbmNlMQ==");
    EXPECT_EQ(req.type, "req");
    EXPECT_EQ(req.deviceId, "dev-1");
    EXPECT_EQ(req.id, "req-1");
    EXPECT_EQ(req.ts, 1700000000);
    ASSERT_TRUE(req.body);
    EXPECT_EQ(decodeCommand(*req.body), command);
    // The parts are written out literally instead of taken from requestParts, so a wrong order
    // there cannot hide behind a signer with the same mistake. The time is signed as decimal text.
    EXPECT_TRUE(
        PairCrypto::verify(kKey, {"dev-1", "req-1", "1700000000", "bm9uY2Vub25jZW5vbmNlMQ==", *req.body}, req.mac));
    // The envelope as it travels still verifies: decoding it gives back the signed body unchanged.
    const auto wire = decodeEnvelope(encode(req));
    ASSERT_TRUE(wire);
    EXPECT_TRUE(PairCrypto::verify(kKey, requestParts(*wire), wire->mac));
    EXPECT_FALSE(PairCrypto::verify(Bytes(32, 0x5B), requestParts(*wire), wire->mac));
}

TEST(RemoteRequest, NegativeTimestampsAreSignedAsPlainDecimal) {
    const Envelope req = makeRequest("d", kKey, Command{"state", {}, {}, {}, {}}, "i", -5, "n");
    EXPECT_TRUE(PairCrypto::verify(kKey, {"d", "i", "-5", "n", *req.body}, req.mac));
}

TEST(RemoteAnswer, AcceptsAVerifiedReplyAndKeepsTheBodyAsCarried) {
    // Escaped "/" and spacing that a re-encoding would change: the signature covers the text as carried.
    const std::string body =
        R"({"ok": true, "state":{"macId":"M","macName":"a\/b","displays":[],"keepAwake":false,"appVersion":"1.0"}})";
    const Answer a = readAnswer(kKey, "r1", signedRes(kKey, "r1", body));
    ASSERT_EQ(a.kind, Answer::Kind::reply);
    EXPECT_EQ(a.body, body);
    ASSERT_TRUE(a.reply && a.reply->state);
    EXPECT_EQ(a.reply->state->macName, "a/b");
}

TEST(RemoteAnswer, RefusesTamperedOrWronglySignedReplies) {
    const std::string body = R"({"ok":true})";
    const std::string good = signedRes(kKey, "r1", body);
    struct Case {
        const char* what;
        std::string text;
    };
    // Swaps the body but keeps the signature made for the old one.
    auto withBody = [&](const std::string& other) {
        auto e = *decodeEnvelope(good);
        e.body = other;
        return encode(e);
    };
    auto withMac = [&](std::optional<std::string> mac) {
        auto e = *decodeEnvelope(good);
        e.mac = std::move(mac);
        return encode(e);
    };
    const Case cases[] = {
        {"body changed", withBody(R"({"ok":false})")},
        {"signed by another key", signedRes(Bytes(32, 1), "r1", body)},
        {"signed for another id",
         [&] {
             // The id is rewritten to r1 after signing for r2. Left as r2, the message would be
             // sorted as unrelated and the signature would not be what decides.
             auto e = *decodeEnvelope(signedRes(kKey, "r2", body));
             e.id = "r1";
             return encode(e);
         }()},
        {"no signature", withMac(std::nullopt)},
        {"signature not base64", withMac("***")},
        {"no body",
         [&] {
             auto e = *decodeEnvelope(good);
             e.body.reset();
             return encode(e);
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = readAnswer(kKey, "r1", c.text);
        EXPECT_EQ(a.kind, Answer::Kind::untrusted);
        // An untrusted answer exposes neither a parsed reply nor the raw body, so a caller that
        // forgets to look at the kind finds nothing to use.
        EXPECT_FALSE(a.reply);
        EXPECT_TRUE(a.body.empty());
    }
}

TEST(RemoteAnswer, SortsOtherMessages) {
    Envelope error("error");
    error.id = "r1";
    error.message = ErrorText::kBadSignature;
    Envelope otherError = error;
    otherError.id = "r9";
    Envelope bareError("error");
    // This error carries no id, so it cannot be matched to another request and counts against the
    // one that is waiting. With the id r9 it would be unrelated.
    bareError.message = ErrorText::kUnknownType;

    EXPECT_EQ(readAnswer(kKey, "r1", encode(error)).kind, Answer::Kind::refused);
    EXPECT_EQ(readAnswer(kKey, "r1", encode(error)).message, ErrorText::kBadSignature);
    EXPECT_EQ(readAnswer(kKey, "r1", encode(bareError)).kind, Answer::Kind::refused);
    EXPECT_EQ(readAnswer(kKey, "r1", encode(otherError)).kind, Answer::Kind::unrelated);
    // The signature is good here, yet the id decides first: a valid reply to r9 says nothing about
    // r1.
    EXPECT_EQ(readAnswer(kKey, "r1", signedRes(kKey, "r9", R"({"ok":true})")).kind, Answer::Kind::unrelated);
    EXPECT_EQ(readAnswer(kKey, "r1", encode(Envelope("hello"))).kind, Answer::Kind::unrelated);
    EXPECT_EQ(readAnswer(kKey, "r1", "not json").kind, Answer::Kind::malformed);
    // Signed correctly but not a reply (the helper's fallback when it cannot encode one).
    EXPECT_EQ(readAnswer(kKey, "r1", signedRes(kKey, "r1", "{}")).kind, Answer::Kind::malformed);
}

TEST(RemotePairing, ResultVerifiesOnlyWithTheDerivedKeyAndIdentifiers) {
    // Both sides of a real agreement: the helper's key derivation and the phone's must meet.
    const auto phone = PairCrypto::PrivateKey::generate();
    const auto mac = PairCrypto::PrivateKey::generate();
    // Each side combines its own private key with the other's public key. The two identifiers go
    // in the same order on both sides, or the keys would differ.
    const Bytes phoneKey = PairCrypto::deriveKey(phone, mac.publicKey(), "dev", "MAC-1");
    const Bytes macKey = PairCrypto::deriveKey(mac, phone.publicKey(), "dev", "MAC-1");
    ASSERT_EQ(phoneKey, macKey);

    Envelope result("pairResult");
    result.ok = true;
    result.macId = "MAC-1";
    result.mac = PairCrypto::sign(macKey, {"pairResult", "dev", "MAC-1"});
    EXPECT_TRUE(pairResultVerifies(phoneKey, "dev", "MAC-1", result));
    EXPECT_FALSE(pairResultVerifies(phoneKey, "other-dev", "MAC-1", result));
    EXPECT_FALSE(pairResultVerifies(phoneKey, "dev", "MAC-2", result));
    // The identifiers enter the key as well as the signed parts: a key derived for MAC-2 fails
    // even when the result is checked as MAC-1.
    EXPECT_FALSE(
        pairResultVerifies(PairCrypto::deriveKey(phone, mac.publicKey(), "dev", "MAC-2"), "dev", "MAC-1", result));
    // The signed parts do not include ok, so the copied signature still matches. The result must
    // be rejected on the flag itself.
    Envelope refused = result;
    refused.ok = false;
    EXPECT_FALSE(pairResultVerifies(phoneKey, "dev", "MAC-1", refused));
}

TEST(RemotePairing, MessagesAndCode) {
    const Bytes pub(32, 7);
    const Envelope req = makePairRequest("dev", "desk", pub);
    EXPECT_EQ(req.type, "pairRequest");
    EXPECT_EQ(base64Decode(req.pub.value_or("")), pub);
    EXPECT_EQ(req.deviceName, "desk");
    EXPECT_EQ(makeHello("dev").deviceId, "dev");
    // Six digits are split three and three, and the leading zero survives because the code is
    // text. Another length comes back unchanged.
    EXPECT_EQ(groupedCode("012345"), "012 345");
    EXPECT_EQ(groupedCode("12345"), "12345");
}

}  // namespace
}  // namespace kestrovane::remote
