#include "server/nonce_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/bytes.h"

namespace kestrovane {
namespace {

std::string b64(std::initializer_list<int> bytes) {
    Bytes raw;
    for (int b : bytes) raw.push_back(static_cast<std::uint8_t>(b));
    return base64Encode(raw);
}

// The plain model of the replay cache: a map by text and an index by time.
class ReferenceCache {
public:
    bool remember(const std::string& nonce, double now) {
        while (!byTime_.empty() && now - byTime_.begin()->first >= 600) {
            byText_.erase(byTime_.begin()->second);
            byTime_.erase(byTime_.begin());
        }
        if (byText_.contains(nonce)) return false;
        byText_.emplace(nonce, now);
        byTime_.emplace(now, nonce);
        return true;
    }
    std::size_t size() const { return byText_.size(); }

private:
    std::unordered_map<std::string, double> byText_;
    std::multimap<double, std::string> byTime_;
};

TEST(NonceCache, RememberedUntilExactlyTheRetentionTime) {
    const std::string forms[] = {
        b64({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),  // the usual form, kept as bytes
        b64({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),         // the all-zero key
        "nonce-a",                                                     // any other text
        "",
    };
    for (const std::string& nonce : forms) {
        SCOPED_TRACE(nonce);
        NonceCache cache(600);
        EXPECT_TRUE(cache.remember(nonce, 1000));
        EXPECT_FALSE(cache.remember(nonce, 1000));
        EXPECT_FALSE(cache.remember(nonce, 1599.5));
        EXPECT_TRUE(cache.remember(nonce, 1600));
        EXPECT_FALSE(cache.remember(nonce, 1600));
        EXPECT_EQ(cache.size(), 1u);
    }
}

TEST(NonceCache, DifferentTextsAreDifferentNoncesEvenWithTheSameBytes) {
    NonceCache cache(600);
    const std::string canonical = "AAAAAAAAAAAAAAAAAAAAAA==";
    const std::string cases[] = {
        canonical,
        "AAAAAAAAAAAAAAAAAAAAAB==",    // same bytes under lax decoding: unused bits set
        "AAAAAAAAAAAAAAAAAAAAAA",      // unpadded
        "AAAAAAAAAAAAAAAAAAAAAA==\n",  // trailing byte
        "AAAAAAAAAAAAAAAAAAAAAAAA",    // 18 bytes
        "aaaaaaaaaaaaaaaaaaaaaa==",
        "AAAAAAAAAAAAAAAAAAAAA*==",
    };
    for (const auto& nonce : cases) EXPECT_TRUE(cache.remember(nonce, 10)) << nonce;
    for (const auto& nonce : cases) EXPECT_FALSE(cache.remember(nonce, 11)) << nonce;
    EXPECT_EQ(cache.size(), std::size(cases));
}

// Long random runs against the plain model, with a small key space so nonces repeat, bursts that
// make the table grow and shrink, and a clock that sometimes jumps back.
TEST(NonceCache, AgreesWithThePlainModelOnRandomRuns) {
    std::mt19937_64 rng(7);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        NonceCache cache(600);
        ReferenceCache model;
        double now = 0;
        for (int step = 0; step < 5000; ++step) {
            switch (rng() % 16) {
                case 0:
                    now += 600;
                    break;  // everything ages out
                case 1:
                    now -= static_cast<double>(rng() % 700);
                    break;  // clock set back
                case 2:
                    now += 599.5;
                    break;
                default:
                    now += static_cast<double>(rng() % 40) / 8;
                    break;
            }
            std::string nonce;
            const auto which = rng() % 400;
            if (which < 350) {
                Bytes raw(16, 0);
                raw[rng() % 16] = static_cast<std::uint8_t>(which % 50);  // 16 * 50 distinct keys
                nonce = base64Encode(raw);
            } else {
                nonce = "text-" + std::to_string(which % 20);
            }
            ASSERT_EQ(cache.remember(nonce, now), model.remember(nonce, now)) << "step " << step << " " << nonce;
            ASSERT_EQ(cache.size(), model.size());
        }
    }
}

TEST(NonceCache, ManyDistinctNoncesAndTheirExpiry) {
    NonceCache cache(600);
    std::mt19937_64 rng(11);
    std::vector<std::string> nonces;
    for (int i = 0; i < 20000; ++i) {
        Bytes raw(16);
        for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
        nonces.push_back(base64Encode(raw));
        ASSERT_TRUE(cache.remember(nonces.back(), i * 0.01));
    }
    for (std::size_t i = 0; i < nonces.size(); i += 97) ASSERT_FALSE(cache.remember(nonces[i], 200)) << i;
    // 600 s after the first half, the first half is gone and the second is not.
    EXPECT_TRUE(cache.remember(nonces[0], 600));
    EXPECT_TRUE(cache.remember(nonces[9998], 600 + 99.98));
    EXPECT_FALSE(cache.remember(nonces[10001], 600 + 99.98));
}

TEST(NonceCache, AnEntryTakesTheSameRoomHoweverLongItsNonce) {
    // A paired phone could otherwise make the cache hold its longest messages for ten minutes.
    NonceCache shortOnes(600);
    NonceCache longOnes(600);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(shortOnes.remember("n" + std::to_string(i), 1000));
        std::string big(100'000, 'x');
        big += std::to_string(i);
        ASSERT_TRUE(longOnes.remember(big, 1000)) << i;
    }
    EXPECT_EQ(longOnes.bytesHeld(), shortOnes.bytesHeld());
    EXPECT_LT(longOnes.bytesHeld(), 2000u * 128);
    // Long texts that differ only at their end are still told apart, and each is still refused
    // when it comes again.
    std::string a(50'000, 'q');
    std::string b = a;
    a += "1";
    b += "2";
    EXPECT_TRUE(longOnes.remember(a, 1001));
    EXPECT_TRUE(longOnes.remember(b, 1001));
    EXPECT_FALSE(longOnes.remember(a, 1500));
    EXPECT_FALSE(longOnes.remember(b, 1500));
}

}  // namespace
}  // namespace kestrovane
