// The known answers the phone page's node tests check too: both sides must compute the same code,
// the same pair key and the same signatures, and the helper must accept the page's request.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pairing/pair_crypto.h"
#include "platform/bytes.h"
#include "protocol/wire.h"

namespace kestrovane {
namespace {

nlohmann::json fixture() {
    std::ifstream in(KV_PAGE_VECTORS);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes b64(const nlohmann::json& text) {
    return base64Decode(text.get<std::string>()).value();
}

TEST(PageVectors, SameCodeKeyAndSignaturesAsThePage) {
    const auto f = fixture();
    const auto phone = PairCrypto::PrivateKey::fromRawForTesting(fromHex(f["phonePrivate"]));
    const auto mac = PairCrypto::PrivateKey::fromRawForTesting(fromHex(f["macPrivate"]));
    EXPECT_EQ(phone.publicKey(), b64(f["phonePub"]));
    EXPECT_EQ(mac.publicKey(), b64(f["macPub"]));
    EXPECT_EQ(PairCrypto::code(phone.publicKey(), mac.publicKey()), f["code"]);

    // The helper derives from its own private key and the phone's public key.
    const auto key =
        PairCrypto::deriveKey(mac, phone.publicKey(), f["deviceId"].get<std::string>(), f["macId"].get<std::string>());
    EXPECT_EQ(key, b64(f["pairKey"]));
    EXPECT_EQ(PairCrypto::sign(key, {"pairResult", f["deviceId"], f["macId"]}), f["pairResultMac"]);

    const auto request = decodeEnvelope(f["request"].dump());
    ASSERT_TRUE(request);
    ASSERT_TRUE(request->ts && request->id && request->nonce && request->body && request->deviceId);
    EXPECT_TRUE(PairCrypto::verify(
        key, {*request->deviceId, *request->id, std::to_string(*request->ts), *request->nonce, *request->body},
        request->mac));
    EXPECT_FALSE(PairCrypto::verify(
        key, {*request->deviceId, *request->id, std::to_string(*request->ts + 1), *request->nonce, *request->body},
        request->mac));

    const auto& res = f["response"];
    EXPECT_EQ(PairCrypto::sign(key, {"res", res["id"], res["body"]}), res["mac"]);
}

// The page and the helper move to the same next key from the same seed (see "rollKey").
TEST(PageVectors, SameNextKeysAsThePage) {
    const auto f = fixture();
    const auto& roll = f["roll"];
    const Bytes next = PairCrypto::nextKey(b64(f["pairKey"]), b64(roll["keySeed"]));
    EXPECT_EQ(next, b64(roll["nextKey"]));
    EXPECT_EQ(PairCrypto::nextKey(next, b64(roll["keySeed2"])), b64(roll["nextKey2"]));
}

}  // namespace
}  // namespace kestrovane
