#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"

// OpenSSL's key type, declared here so that callers do not pull in OpenSSL headers.
struct evp_pkey_st;

namespace kestrovane {

// Raised by the key agreement: a peer key that is not a 32-byte X25519 key, an agreement the
// library refuses, or one that yields the all-zero secret (a low-order peer key).
class PairCryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// All cryptography of pairing and of signed requests. The functions are stateless and may run on
// any thread at the same time; a MacKey keeps one key set up, and its calls take turns.
namespace PairCrypto {

// An X25519 private key. Never serialised; it lives only as long as one pairing handshake.
class PrivateKey {
public:
    // Throws PairCryptoError when the system cannot make a key (no entropy).
    static PrivateKey generate();
    // Builds a key from its raw 32 bytes. Only for known-answer tests: real keys come from
    // generate(). Throws PairCryptoError for another length.
    static PrivateKey fromRawForTesting(const Bytes& raw);

    PrivateKey(PrivateKey&& other) noexcept;
    PrivateKey& operator=(PrivateKey&& other) noexcept;
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;
    ~PrivateKey();

    // The raw 32-byte public key (RFC 7748 u-coordinate).
    Bytes publicKey() const;

    // The OpenSSL key; null after a move.
    evp_pkey_st* native() const { return key_; }

private:
    explicit PrivateKey(evp_pkey_st* key) : key_(key) {}
    evp_pkey_st* key_;
};

// The six-digit confirmation code of a pairing: SHA-256 over the phone's key then the
// computer's key; keys of any length are hashed as they are.
std::string code(const Bytes& phonePub, const Bytes& macPub);
// The code from a SHA-256 digest (only its first four bytes are read).
std::string codeFromDigest(const std::uint8_t* digest);

// The 32-byte pair key: X25519 of priv and otherPub, then HKDF-SHA256 with the salt
// "kestrovane-v1" and the info deviceId + "|" + macId. Throws PairCryptoError, never returns a
// partial key.
Bytes deriveKey(const PrivateKey& priv, const Bytes& otherPub, std::string_view deviceId, std::string_view macId);

// The key a phone moves to from `key` with the helper's 32-byte `seed` (the page does so once per
// connection): HKDF-SHA256 with `key` as input keying material, `seed` as salt and the info
// "kestrovane-roll-v1", 32 bytes. Throws PairCryptoError when HKDF is unavailable.
Bytes nextKey(const Bytes& key, const Bytes& seed);
inline constexpr std::string_view kRollInfo = "kestrovane-roll-v1";

// HMAC-SHA256 over the parts joined by "|" (not escaped), as standard base64 (44 characters).
std::string sign(const Bytes& key, const std::vector<std::string>& parts);

// Whether mac is the signature of parts under key. Every problem (absent, not strict base64,
// not 32 bytes, wrong tag) gives false; the tag comparison takes constant time.
bool verify(const Bytes& key, const std::vector<std::string>& parts, const std::optional<std::string>& mac);

// HMAC-SHA256 under one key, made ready once: what sign and verify do, without setting the key up
// again for each message. For a key that signs many messages (a phone's, for each of its requests
// and their answers). Calls from several threads take turns.
class MacKey {
public:
    // Throws PairCryptoError when the library cannot compute HMAC-SHA256.
    explicit MacKey(const Bytes& key);
    MacKey(const MacKey&) = delete;
    MacKey& operator=(const MacKey&) = delete;
    ~MacKey();

    // As PairCrypto::sign and PairCrypto::verify with this key.
    std::string sign(std::span<const std::string_view> parts) const;
    bool verify(std::span<const std::string_view> parts, const std::optional<std::string>& mac) const;
    // Whether this was made from `key` (compared in constant time).
    bool madeFrom(const Bytes& key) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// 16 random bytes from the system's secure generator, as standard base64 (24 characters).
std::string nonce();

}  // namespace PairCrypto
}  // namespace kestrovane
