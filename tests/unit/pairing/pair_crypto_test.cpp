#include "pairing/pair_crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pairing/pair_crypto_internal.h"

namespace kestrovane {
namespace {

using namespace PairCrypto;

Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

Bytes repeat(std::uint8_t byte, std::size_t n) {
    return Bytes(n, byte);
}

std::vector<std::string_view> views(const std::vector<std::string>& parts) {
    return {parts.begin(), parts.end()};
}

// ---- RFC 7748

struct X25519Vector {
    const char* scalar;
    const char* u;
    const char* out;
};

TEST(X25519, FunctionVectorsOfRfc7748Section52) {
    const X25519Vector vectors[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // The u-coordinate has its top bit set, which X25519 must ignore.
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& v : vectors) {
        const auto priv = PrivateKey::fromRawForTesting(hex(v.scalar));
        EXPECT_EQ(detail::x25519(priv, hex(v.u)), hex(v.out)) << v.scalar;
    }
}

TEST(X25519, IteratedVectorsOfRfc7748Section52) {
    Bytes k = hex("0900000000000000000000000000000000000000000000000000000000000000");
    Bytes u = k;
    for (int i = 1; i <= 1000; ++i) {
        Bytes next = detail::x25519(PrivateKey::fromRawForTesting(k), u);
        u = std::move(k);
        k = std::move(next);
        if (i == 1) {
            EXPECT_EQ(k, hex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
        }
    }
    EXPECT_EQ(k, hex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

constexpr const char* kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* kBobPriv = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr const char* kBobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr const char* kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(X25519, DiffieHellmanOfRfc7748Section61) {
    const auto alice = PrivateKey::fromRawForTesting(hex(kAlicePriv));
    const auto bob = PrivateKey::fromRawForTesting(hex(kBobPriv));
    EXPECT_EQ(alice.publicKey(), hex(kAlicePub));
    EXPECT_EQ(bob.publicKey(), hex(kBobPub));
    EXPECT_EQ(detail::x25519(alice, hex(kBobPub)), hex(kShared));
    EXPECT_EQ(detail::x25519(bob, hex(kAlicePub)), hex(kShared));
}

TEST(X25519, GeneratedKeysAreFreshAndAgree) {
    const auto a = PrivateKey::generate();
    const auto b = PrivateKey::generate();
    EXPECT_EQ(a.publicKey().size(), 32U);
    EXPECT_NE(a.publicKey(), b.publicKey());
    EXPECT_EQ(deriveKey(a, b.publicKey(), "phone", "mac"), deriveKey(b, a.publicKey(), "phone", "mac"));
}

TEST(X25519, MovedFromKeyIsRefusedNotDereferenced) {
    auto a = PrivateKey::generate();
    const auto peer = PrivateKey::generate().publicKey();
    PrivateKey b = std::move(a);
    EXPECT_NO_THROW(deriveKey(b, peer, "d", "m"));
    EXPECT_THROW(deriveKey(a, peer, "d", "m"), PairCryptoError);  // NOLINT(bugprone-use-after-move)
    EXPECT_THROW(a.publicKey(), PairCryptoError);                 // NOLINT(bugprone-use-after-move)
}

// ---- RFC 5869 and the pair key

TEST(Hkdf, TestCase1OfRfc5869) {
    EXPECT_EQ(detail::hkdfSha256(repeat(0x0b, 22), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42),
              hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

// Expected keys computed independently (Python cryptography: X25519 then HKDF-SHA256 with the
// salt "kestrovane-v1").
TEST(DeriveKey, MatchesIndependentComputation) {
    const auto mac = PrivateKey::fromRawForTesting(hex(kAlicePriv));
    // Info "A|B" is the three bytes 41 7C 42.
    EXPECT_EQ(deriveKey(mac, hex(kBobPub), "A", "B"),
              hex("7fb4c11898838938cf3afc5416e431cf81db46a80bfe8cec86ea149b44ceed4e"));
    EXPECT_EQ(
        deriveKey(mac, hex(kBobPub), "5B0D1E2A-0000-4000-8000-000000000001", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
        hex("0bda25b20a1bcdfa121cd20eaf482054e131edda89d0c9ee588e0368d65bd4ab"));
    // Swapping the identifiers changes the info and so the key.
    EXPECT_NE(deriveKey(mac, hex(kBobPub), "B", "A"), deriveKey(mac, hex(kBobPub), "A", "B"));
}

TEST(DeriveKey, RefusesBadPublicKeys) {
    const auto mac = PrivateKey::generate();
    const struct {
        const char* what;
        Bytes pub;
    } cases[] = {
        {"empty", {}},
        {"31 bytes", repeat(0x11, 31)},
        {"33 bytes", repeat(0x11, 33)},
        // Low-order points: the agreement gives the all-zero secret.
        {"u = 0", repeat(0x00, 32)},
        {"u = 1", hex("0100000000000000000000000000000000000000000000000000000000000000")},
        {"order-8 point", hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(deriveKey(mac, c.pub, "d", "m"), PairCryptoError) << c.what;
    }
}

// ---- RFC 4231

struct Rfc4231Case {
    int number;
    Bytes key;
    std::string data;
    const char* tag;
};

std::vector<Rfc4231Case> rfc4231Cases() {
    return {
        {1, repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {2, toBytes("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {3, repeat(0xaa, 20), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {4, hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {6, repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {7, repeat(0xaa, 131),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
}

TEST(Hmac, TestCasesOfRfc4231) {
    const auto cases = rfc4231Cases();
    for (const auto& c : cases) {
        EXPECT_EQ(detail::hmacSha256(c.key, c.data), hex(c.tag)) << "test case " << c.number;
    }
    // Test case 5 specifies only the first 128 bits.
    const Bytes tag5 = detail::hmacSha256(repeat(0x0c, 20), "Test With Truncation");
    EXPECT_EQ(Bytes(tag5.begin(), tag5.begin() + 16), hex("a3b6167473100ee06e0c796c2955552b"));
}

// ---- confirmation code

TEST(Code, ReadsTheFirstFourDigestBytesBigEndianModuloAMillion) {
    const struct {
        std::array<std::uint8_t, 4> prefix;
        const char* code;
    } cases[] = {
        {{0x00, 0x0F, 0x42, 0x40}, "000000"},  // exactly 1,000,000
        {{0xFF, 0xFF, 0xFF, 0xFF}, "967295"},  // 4,294,967,295
        {{0x00, 0xFF, 0xFF, 0xFF}, "777215"},  // 16,777,215
        {{0x00, 0x00, 0x00, 0x07}, "000007"},  // leading zeros kept
        {{0x00, 0x0F, 0x42, 0x3F}, "999999"},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 32> digest{};
        std::copy(c.prefix.begin(), c.prefix.end(), digest.begin());
        digest[4] = 0xAB;  // bytes after the fourth never matter
        EXPECT_EQ(codeFromDigest(digest.data()), c.code);
    }
}

TEST(Code, HashesPhoneKeyThenMacKey) {
    // SHA-256 of the empty input begins e3 b0 c4 42 = 3820012610, so the code is 012610.
    EXPECT_EQ(code({}, {}), "012610");
    const Bytes phone = hex(kBobPub);
    const Bytes mac = hex(kAlicePub);
    const std::string c = code(phone, mac);
    EXPECT_EQ(c.size(), 6U);
    EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; }));
    EXPECT_NE(code(mac, phone), c);
    // Concatenation without separator: only the joined bytes count.
    Bytes joined = phone;
    joined.insert(joined.end(), mac.begin(), mac.end());
    EXPECT_EQ(code(joined, {}), c);
    EXPECT_EQ(code({}, joined), c);
    // Any length is hashed as it is.
    EXPECT_EQ(code(toBytes("x"), {}).size(), 6U);
}

// ---- signatures

const Bytes kKey = [] {
    Bytes k(32);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
}();

TEST(Sign, JoinsPartsWithBarsUnescaped) {
    // Expected values computed independently with Python's hmac module.
    EXPECT_EQ(sign(kKey, {"a", "b"}), "LEXh9Na+E1XouFMBWl20Fz/Wyl5EHH/3ZTBjhbNviA8=");
    EXPECT_EQ(sign(kKey, {"a|b"}), sign(kKey, {"a", "b"}));
    EXPECT_EQ(sign(kKey, {}), "04tCCW2A9F+Ca0Sp1WB95ySWpBXT9KGoyI47udqNwcs=");
    EXPECT_EQ(sign(kKey, {""}), sign(kKey, {}));
    EXPECT_NE(sign(kKey, {"", ""}), sign(kKey, {}));  // one bar
    EXPECT_NE(sign(kKey, {"b", "a"}), sign(kKey, {"a", "b"}));
}

TEST(Sign, AcceptsAnyKeyLength) {
    for (std::size_t n : {0U, 1U, 32U, 64U, 65U, 200U}) {
        const std::string s = sign(Bytes(n, 0x5A), {"res", "42", "{}"});
        EXPECT_EQ(s.size(), 44U) << n;
        EXPECT_TRUE(verify(Bytes(n, 0x5A), {"res", "42", "{}"}, s)) << n;
    }
}

TEST(Verify, AcceptsOnlyTheExactSignature) {
    const std::vector<std::string> parts = {"DEV", "1", "1700000000", "bm9uY2U=", R"({"op":"state"})"};
    const std::string good = sign(kKey, parts);
    std::string flipped = good;
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    const Bytes tag = *base64Decode(good);
    Bytes longer = tag;
    longer.push_back(0);
    const struct {
        const char* what;
        Bytes key;
        std::vector<std::string> parts;
        std::optional<std::string> mac;
        bool valid;
    } cases[] = {
        {"the signature of these parts", kKey, parts, good, true},
        {"absent", kKey, parts, std::nullopt, false},
        {"empty string", kKey, parts, "", false},
        {"characters outside the alphabet", kKey, parts, good.substr(0, 42) + "*=", false},
        {"URL-safe alphabet", kKey, {"x"}, "-_" + sign(kKey, {"x"}).substr(2), false},
        {"line break inside", kKey, parts, good.substr(0, 20) + "\n" + good.substr(20), false},
        {"missing padding", kKey, parts, good.substr(0, 43), false},
        {"31 bytes", kKey, parts, base64Encode(tag.data(), 31), false},
        {"33 bytes", kKey, parts, base64Encode(longer), false},
        {"one character changed", kKey, parts, flipped, false},
        {"another key", Bytes(32, 0x01), parts, good, false},
        {"parts in another order", kKey, {"1", "DEV", "1700000000", "bm9uY2U=", R"({"op":"state"})"}, good, false},
        {"one part left out", kKey, {"DEV", "1", "1700000000", "bm9uY2U="}, good, false},
        {"a,b against a|b", kKey, {"a|b"}, sign(kKey, {"a", "b"}), true},
        {"empty parts list", kKey, {}, sign(kKey, {}), true},
        {"empty parts list, other message", kKey, {}, sign(kKey, {"x"}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify(c.key, c.parts, c.mac), c.valid) << c.what;
        EXPECT_EQ(MacKey(c.key).verify(views(c.parts), c.mac), c.valid) << c.what << ", key made ready once";
    }
}

// A key made ready once gives every message the tag a fresh key would: it starts over from the
// key each time, whatever the message before it was.
TEST(MacKey, EachMessageIsSignedAsWithAFreshKey) {
    for (const auto& c : rfc4231Cases()) {
        const MacKey mac(c.key);
        const std::vector<std::string_view> whole{c.data};
        EXPECT_EQ(base64Decode(mac.sign(whole)).value_or(Bytes{}), hex(c.tag)) << "test case " << c.number;
    }
    const MacKey mac(kKey);
    const std::vector<std::vector<std::string>> messages{
        {"res", "42", std::string(5000, 'y')}, {}, {""}, {"", ""}, {"a", "b"}, {"res", "42", "{}"}, {"a|b"}};
    for (int round = 0; round < 2; ++round) {
        for (const auto& parts : messages) {
            const std::string tag = mac.sign(views(parts));
            EXPECT_EQ(tag, sign(kKey, parts)) << parts.size() << " parts, round " << round;
            EXPECT_TRUE(mac.verify(views(parts), tag));
            EXPECT_TRUE(verify(kKey, parts, tag));
        }
    }
    EXPECT_TRUE(mac.madeFrom(kKey));
    Bytes other = kKey;
    other[31] ^= 1;
    EXPECT_FALSE(mac.madeFrom(other));
    EXPECT_FALSE(mac.madeFrom(Bytes(kKey.begin(), kKey.end() - 1)));
    EXPECT_FALSE(mac.madeFrom({}));
}

TEST(MacKey, ThreadsSharingOneKeyEachGetTheirOwnMessagesTag) {
    const MacKey mac(kKey);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&mac, &wrong, t] {
            const std::vector<std::string> parts{"res", std::to_string(t), std::string(300 + t, 'x')};
            const std::string expected = sign(kKey, parts);
            for (int i = 0; i < 500; ++i) {
                if (mac.sign(views(parts)) != expected || !mac.verify(views(parts), expected)) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- nonces and lengths

TEST(Nonce, IsTwentyFourCharactersOfSixteenFreshBytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string n = nonce();
        ASSERT_EQ(n.size(), 24U);
        EXPECT_EQ(n.substr(22), "==");
        const auto bytes = base64Decode(n);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->size(), 16U);
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 100U);
}

TEST(Sign, SignatureIsFortyFourCharactersEndingInPadding) {
    for (const auto& parts : std::vector<std::vector<std::string>>{{}, {"x"}, {std::string(5000, 'y'), "z"}}) {
        const std::string s = sign(kKey, parts);
        EXPECT_EQ(s.size(), 44U);
        EXPECT_EQ(s.back(), '=');
    }
}

}  // namespace
}  // namespace kestrovane
