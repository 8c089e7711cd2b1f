#include "pairing/pair_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "pairing/pair_crypto_internal.h"

namespace kestrovane::PairCrypto {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kTagSize = 32;
constexpr std::size_t kNonceSize = 16;
constexpr std::string_view kSalt = "kestrovane-v1";

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// Fetching an algorithm walks the provider tables; do it once per process. Fetched objects are
// immutable and safe to share between threads.
EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

EVP_KDF* hkdfAlgorithm() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

// OSSL_PARAM wants mutable pointers even for values it only reads.
char* paramString(const char* text) {
    return const_cast<char*>(text);
}
void* paramBytes(const std::uint8_t* bytes) {
    return const_cast<std::uint8_t*>(bytes);
}

// OpenSSL treats a null buffer of length zero as "not set"; give it a real one.
const std::uint8_t* nonNull(const Bytes& b) {
    static constexpr std::uint8_t kEmpty = 0;
    return b.empty() ? &kEmpty : b.data();
}

}  // namespace

// ---- PrivateKey

PrivateKey PrivateKey::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (key == nullptr) throw PairCryptoError("X25519 key generation failed");
    return PrivateKey(key);
}

PrivateKey PrivateKey::fromRawForTesting(const Bytes& raw) {
    if (raw.size() != kKeySize) throw PairCryptoError("an X25519 private key has 32 bytes");
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
    if (key == nullptr) throw PairCryptoError("X25519 private key refused");
    return PrivateKey(key);
}

PrivateKey::PrivateKey(PrivateKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
    if (this != &other) {
        EVP_PKEY_free(key_);
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}

PrivateKey::~PrivateKey() {
    EVP_PKEY_free(key_);
}

Bytes PrivateKey::publicKey() const {
    Bytes out(kKeySize);
    std::size_t len = out.size();
    if (key_ == nullptr || EVP_PKEY_get_raw_public_key(key_, out.data(), &len) != 1 || len != kKeySize) {
        throw PairCryptoError("X25519 public key unavailable");
    }
    return out;
}

// ---- building blocks

namespace detail {

Bytes x25519(const PrivateKey& priv, const Bytes& otherPub) {
    if (otherPub.size() != kKeySize) throw PairCryptoError("an X25519 public key has 32 bytes");
    if (priv.native() == nullptr) throw PairCryptoError("no private key");
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, otherPub.data(), otherPub.size()));
    if (!peer) throw PairCryptoError("X25519 public key refused");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.native(), nullptr));
    Bytes secret(kKeySize);
    std::size_t len = secret.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != kKeySize) {
        throw PairCryptoError("X25519 key agreement failed");
    }
    // A low-order peer key forces the all-zero secret, which any attacker can compute too
    // (RFC 7748, section 6.1). Refuse it whatever the library did.
    static constexpr std::array<std::uint8_t, kKeySize> kZero{};
    if (CRYPTO_memcmp(secret.data(), kZero.data(), kKeySize) == 0) {
        throw PairCryptoError("X25519 key agreement gave the all-zero secret");
    }
    return secret;
}

Bytes hkdfSha256(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t length) {
    EVP_KDF* kdf = hkdfAlgorithm();
    KdfCtxPtr ctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr);
    if (!ctx) throw PairCryptoError("HKDF unavailable");
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, paramString("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, paramBytes(nonNull(ikm)), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, paramBytes(nonNull(salt)), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, paramBytes(nonNull(info)), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw PairCryptoError("HKDF failed");
    return out;
}

Bytes hmacSha256(const Bytes& key, std::string_view message) {
    EVP_MAC* mac = hmacAlgorithm();
    MacCtxPtr ctx(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, paramString("SHA256"), 0),
        OSSL_PARAM_construct_end(),
    };
    Bytes tag(kTagSize);
    std::size_t len = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    // Signing has no failure case for the caller: a library that cannot compute HMAC-SHA256 is a
    // broken installation, not an input problem.
    if (!ctx || EVP_MAC_init(ctx.get(), nonNull(key), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), data, message.size()) != 1 ||
        EVP_MAC_final(ctx.get(), tag.data(), &len, tag.size()) != 1 || len != kTagSize) {
        throw PairCryptoError("HMAC-SHA256 unavailable");
    }
    return tag;
}

std::string joinParts(const std::vector<std::string>& parts) {
    std::size_t size = parts.empty() ? 0 : parts.size() - 1;
    for (const auto& p : parts) size += p.size();
    std::string joined;
    joined.reserve(size);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += '|';
        joined += parts[i];
    }
    return joined;
}

}  // namespace detail

// ---- operations

std::string codeFromDigest(const std::uint8_t* digest) {
    const std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                            (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(n % 1'000'000U));
    return text;
}

std::string code(const Bytes& phonePub, const Bytes& macPub) {
    Bytes both;
    both.reserve(phonePub.size() + macPub.size());
    both.insert(both.end(), phonePub.begin(), phonePub.end());
    both.insert(both.end(), macPub.begin(), macPub.end());
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_Digest(both.data(), both.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
        throw PairCryptoError("SHA-256 unavailable");
    }
    return codeFromDigest(digest.data());
}

Bytes deriveKey(const PrivateKey& priv, const Bytes& otherPub, std::string_view deviceId, std::string_view macId) {
    Bytes secret = detail::x25519(priv, otherPub);
    Bytes info;
    info.reserve(deviceId.size() + 1 + macId.size());
    info.insert(info.end(), deviceId.begin(), deviceId.end());
    info.push_back('|');
    info.insert(info.end(), macId.begin(), macId.end());
    Bytes key = detail::hkdfSha256(secret, toBytes(kSalt), info, kKeySize);
    OPENSSL_cleanse(secret.data(), secret.size());
    return key;
}

Bytes nextKey(const Bytes& key, const Bytes& seed) {
    return detail::hkdfSha256(key, seed, toBytes(kRollInfo), kKeySize);
}

namespace {

constexpr unsigned char kSeparator = '|';

// The parts joined by "|" into the MAC, without joining them in memory first.
template <typename Parts>
bool updateWithParts(EVP_MAC_CTX* ctx, const Parts& parts) {
    bool first = true;
    for (const auto& part : parts) {
        if (!first && EVP_MAC_update(ctx, &kSeparator, 1) != 1) return false;
        first = false;
        if (EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(part.data()), part.size()) != 1) return false;
    }
    return true;
}

// Strict base64 of exactly one tag; nullopt for anything else.
std::optional<Bytes> givenTag(const std::optional<std::string>& mac) {
    if (!mac) return std::nullopt;
    std::optional<Bytes> given = base64Decode(*mac);
    if (!given || given->size() != kTagSize) return std::nullopt;
    return given;
}

}  // namespace

struct MacKey::State {
    MacCtxPtr ctx;  // keyed once; for each message started over, updated and finished
    Bytes key;
    std::mutex mutex;

    ~State() { OPENSSL_cleanse(key.data(), key.size()); }

    // The tag of the parts, or false when the library failed.
    bool tag(std::span<const std::string_view> parts, std::array<std::uint8_t, kTagSize>& out) {
        std::size_t len = 0;
        // Re-initialising without a key starts over from the key already set, which is all the
        // cost of setting it up again saved.
        return EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) == 1 && updateWithParts(ctx.get(), parts) &&
               EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == kTagSize;
    }
};

MacKey::MacKey(const Bytes& key) : state_(std::make_unique<State>()) {
    EVP_MAC* mac = hmacAlgorithm();
    state_->ctx.reset(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, paramString("SHA256"), 0),
        OSSL_PARAM_construct_end(),
    };
    if (!state_->ctx || EVP_MAC_init(state_->ctx.get(), nonNull(key), key.size(), params) != 1) {
        throw PairCryptoError("HMAC-SHA256 unavailable");
    }
    state_->key = key;
}

MacKey::~MacKey() = default;

std::string MacKey::sign(std::span<const std::string_view> parts) const {
    std::array<std::uint8_t, kTagSize> tag{};
    std::lock_guard lock(state_->mutex);
    if (!state_->tag(parts, tag)) throw PairCryptoError("HMAC-SHA256 unavailable");
    return base64Encode(tag.data(), tag.size());
}

bool MacKey::verify(std::span<const std::string_view> parts, const std::optional<std::string>& mac) const {
    const auto given = givenTag(mac);
    if (!given) return false;
    std::array<std::uint8_t, kTagSize> expected{};
    std::lock_guard lock(state_->mutex);
    // A check that cannot run accepts nothing.
    if (!state_->tag(parts, expected)) return false;
    return CRYPTO_memcmp(given->data(), expected.data(), kTagSize) == 0;
}

bool MacKey::madeFrom(const Bytes& key) const {
    return key.size() == state_->key.size() && CRYPTO_memcmp(key.data(), state_->key.data(), key.size()) == 0;
}

std::string sign(const Bytes& key, const std::vector<std::string>& parts) {
    return base64Encode(detail::hmacSha256(key, detail::joinParts(parts)));
}

bool verify(const Bytes& key, const std::vector<std::string>& parts, const std::optional<std::string>& mac) {
    if (!mac) return false;
    const std::optional<Bytes> given = base64Decode(*mac);
    if (!given || given->size() != kTagSize) return false;
    try {
        const Bytes expected = detail::hmacSha256(key, detail::joinParts(parts));
        return CRYPTO_memcmp(given->data(), expected.data(), kTagSize) == 0;
    } catch (const PairCryptoError&) {
        return false;  // a check that cannot run accepts nothing
    }
}

std::string nonce() {
    std::array<std::uint8_t, kNonceSize> bytes{};
    // A nonce from a failed generator would be predictable; better no request than that.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw PairCryptoError("the secure random generator failed");
    }
    return base64Encode(bytes.data(), bytes.size());
}

}  // namespace kestrovane::PairCrypto
