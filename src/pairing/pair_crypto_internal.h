#pragma once

// The building blocks of PairCrypto, exposed for known-answer tests against the RFC vectors.

#include <cstddef>
#include <string_view>

#include "pairing/pair_crypto.h"
#include "platform/bytes.h"

namespace kestrovane::PairCrypto::detail {

// RFC 7748 X25519 of a private key and a raw 32-byte public key. Throws PairCryptoError for a
// key of another length, a refused agreement and the all-zero result.
Bytes x25519(const PrivateKey& priv, const Bytes& otherPub);

// RFC 5869 HKDF-SHA256, extract then expand.
Bytes hkdfSha256(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t length);

// RFC 2104 HMAC-SHA256; any key length, including empty.
Bytes hmacSha256(const Bytes& key, std::string_view message);

// The message that sign and verify authenticate.
std::string joinParts(const std::vector<std::string>& parts);

}  // namespace kestrovane::PairCrypto::detail
